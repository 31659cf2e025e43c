/*
 * Each setter copies its text into a closure, posts it to the main thread with a raw pointer to
 * the menu or the item, and returns success before the change is made. build_tray closes the loop
 * for the icon: the animator's thread reads the look from the TrayState and shows its pictures
 * through a sink that posts the pixels to the item. Since the closures and the thread hold plain
 * pointers, the tray must outlive both.
 */
#include "shell/tray/tray.h"

#include <utility>

#include "shell/tray/tray_icon_paint.h"
#include "shell/tray/tray_icon_pixmap.h"

namespace zorv::shell {

namespace {

class PixmapSink final : public IconSink {
 public:
  PixmapSink(MainThread& main, StatusNotifierItem& item) : main_(main), item_(item) {}
  Result<void> show(const IconImage& image) override {
    // The capture converts the picture on the calling thread, so the main thread only takes the
    // finished pixels. The closure is mutable because a const capture could not be moved from.
    main_.post([item = &item_, argb = argb32_pixels(image)]() mutable {
      item->set_icon(std::move(argb));
    });
    return {};
  }

 private:
  MainThread& main_;
  StatusNotifierItem& item_;
};

}  // namespace

// The sink is bound to *item_, so item_ must stay declared before sink_.
SniTray::SniTray(MainThread& main, Handlers handlers, const IconImage& first_icon)
    : main_(main),
      menu_(std::make_unique<TrayDbusMenu>(std::move(handlers.on_item))),
      item_(std::make_unique<StatusNotifierItem>(std::move(handlers.on_activate),
                                                 argb32_pixels(first_icon))),
      sink_(std::make_shared<PixmapSink>(main, *item_)) {}

SniTray::~SniTray() = default;

Result<void> SniTray::set_label(TrayItem item, std::string_view label) {
  main_.post([m = menu_.get(), item, label = std::string(label)] { m->set_label(item, label); });
  return {};
}

Result<void> SniTray::set_enabled(TrayItem item, bool enabled) {
  main_.post([m = menu_.get(), item, enabled] { m->set_enabled(item, enabled); });
  return {};
}

Result<void> SniTray::set_tooltip(std::string_view tooltip) {
  main_.post([i = item_.get(), text = std::string(tooltip)] { i->set_tooltip(text); });
  return {};
}

Result<void> SniTray::clear_folders() {
  main_.post([m = menu_.get()] { m->clear_folders(); });
  return {};
}

Result<void> SniTray::append_folder(std::string_view item_id, std::string_view label) {
  main_.post([m = menu_.get(), id = std::string(item_id), label = std::string(label)] {
    m->append_folder(id, label);
  });
  return {};
}

Result<std::unique_ptr<Tray>> build_tray(MainThread& main, SniTray::Handlers handlers) {
  auto tray = std::make_unique<Tray>();
  tray->menu = std::make_unique<SniTray>(main, std::move(handlers),
                                         paint_tray_icon(IconState::SignedOut, 0));
  tray->state = std::make_unique<TrayState>(*tray->menu);
  // Points at the heap object, so it stays valid when `tray` is moved to the caller.
  const TrayState* state = tray->state.get();
  ZORV_ASSIGN_OR_RETURN(
      std::thread animator,
      start_tray_icon_thread([state] { return std::optional<IconState>(state->icon_state()); },
                             tray->menu->icon_sink(), std::make_shared<SystemSleeper>()));
  animator.detach();
  return tray;
}

}  // namespace zorv::shell
