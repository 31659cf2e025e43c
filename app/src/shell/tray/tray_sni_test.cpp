// The tray's backend on a session bus of its own, as a tray host sees it: the item's
// properties, tooltip, pictures and left click, its menu's clicks, and its registration with
// a stand-in StatusNotifierWatcher (sni_watcher.py) that is there from the start, comes
// later, or comes again. The default main context runs on a thread of the test's, as the
// program's main thread. Runs under secret/testing/session-bus.sh (no display).
#include "shell/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "harness/test_server.h"
#include "platform/system.h"
#include "shell/testing/bus_service.h"
#include "shell/testing/tray_bus.h"
#include "shell/tray/tray_icon_paint.h"
#include "shell/tray/tray_icon_pixmap.h"

namespace zorv::shell::testing {
namespace {

namespace fs = std::filesystem;

// The default main context run on a thread of its own, and the queue to it.
class Loop {
 public:
  Loop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
  ~Loop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  // Runs `work` on the loop's thread and waits for it to end.
  void run(const std::function<void()>& work) {
    std::promise<void> done;
    main.post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  MainThread main;

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TrayStatus status_of(const std::string& text) {
  TrayStatus s;
  s.status_text = text;
  s.update_label = "Check for updates";
  return s;
}

std::vector<TrayBus::Pixmap> pixmap_of(const IconImage& image) {
  return {{32, 32, argb32_pixels(image)}};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class SniTrayTest : public ::testing::Test {
 protected:
  ~SniTrayTest() override {
    if (tray_) loop_.run([&] { tray_.reset(); });
  }
  void build() {
    loop_.run([&] {
      tray_ =
          std::make_unique<SniTray>(loop_.main,
                                    SniTray::Handlers{.on_item =
                                                          [this](const std::string& id) {
                                                            std::lock_guard l(mu_);
                                                            chosen_.push_back(id);
                                                          },
                                                      .on_activate = [this] { ++activations_; }},
                                    paint_tray_icon(IconState::SignedOut, 0));
      missing_host_ = tray_->missing_host();
    });
    state_ = std::make_unique<TrayState>(*tray_);
  }
  std::vector<std::string> chosen() {
    std::lock_guard l(mu_);
    return chosen_;
  }

  zorv::testing::TempDir dir_;
  Loop loop_;
  std::unique_ptr<SniTray> tray_;
  std::unique_ptr<TrayState> state_;
  std::optional<std::string> missing_host_;
  std::atomic<int> activations_{0};
  std::mutex mu_;
  std::vector<std::string> chosen_;
};

TEST_F(SniTrayTest, TheTooltipReadsTheTitleUntilTheFirstStatusAndThenFollowsIt) {
  BusService watcher(ZORV_SNI_WATCHER, dir_.path());
  build();
  EXPECT_EQ(missing_host_, std::nullopt);
  TrayBus bus(watcher);
  EXPECT_EQ(bus.path(), "/StatusNotifierItem");
  EXPECT_EQ(bus.owner_pid(), getpid());
  EXPECT_EQ(bus.property("Id"), "main");
  EXPECT_EQ(bus.property("Title"), "Zorv Sync");
  EXPECT_EQ(bus.property("Category"), "ApplicationStatus");
  EXPECT_EQ(bus.property("Status"), "Active");
  EXPECT_EQ(bus.property("Menu"), "/MenuBar");
  GVariant* is_menu = bus.value("ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  EXPECT_EQ(bus.icon(), pixmap_of(paint_tray_icon(IconState::SignedOut, 0)));
  EXPECT_EQ(bus.tooltip(), "Zorv Sync");

  state_->apply(status_of("Not signed in"));
  EXPECT_TRUE(eventually([&] { return bus.tooltip() == "Zorv Sync: Not signed in"; }));
  EXPECT_TRUE(eventually([&] { return bus.new_tooltips() == 1; })) << bus.new_tooltips();
  state_->apply(status_of("Up to date"));
  EXPECT_TRUE(eventually([&] { return bus.tooltip() == "Zorv Sync: Up to date"; }));
  EXPECT_TRUE(eventually([&] { return bus.find("Up to date").has_value(); }));
  // The title stays the program's name.
  EXPECT_EQ(bus.property("Title"), "Zorv Sync");
}

TEST_F(SniTrayTest, ALeftClickReachesTheProgramAndTheMenuItsItems) {
  BusService watcher(ZORV_SNI_WATCHER, dir_.path());
  build();
  TrayBus bus(watcher);
  ASSERT_TRUE(bus.activate());
  EXPECT_TRUE(eventually([&] { return activations_ == 1; }));
  // The other clicks are answered; a host shows the menu itself on a right click.
  EXPECT_TRUE(bus.call_item("ContextMenu", g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(bus.call_item("SecondaryActivate", g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(bus.call_item("Scroll", g_variant_new("(is)", 1, "vertical")));
  EXPECT_EQ(activations_, 1);

  TrayStatus s = status_of("Up to date");
  s.folders = {{"aaaaaaaaaaaaaaaa", "/home/a/My_Docs"}, {"bbbbbbbbbbbbbbbb", "/home/a/Other"}};
  state_->apply(s);
  std::optional<MenuEntry> folders;
  ASSERT_TRUE(eventually(
      [&] { return (folders = bus.find("Open folder")) && folders->children.size() == 2; }));
  EXPECT_TRUE(folders->enabled);
  EXPECT_EQ(folders->children[0].label, "/home/a/My__Docs");
  bus.click(folders->children[1].id);
  bus.click(bus.find("Quit Zorv Sync")->id);
  EXPECT_TRUE(eventually([&] { return chosen().size() == 2; }));
  EXPECT_EQ(chosen(), (std::vector<std::string>{"folder:bbbbbbbbbbbbbbbb", "quit"}));

  // The last folder gone: the submenu empties and is disabled, and stays a submenu.
  s.folders.clear();
  state_->apply(s);
  EXPECT_TRUE(eventually([&] {
    return (folders = bus.find("Open folder")) && folders->children.empty() && !folders->enabled;
  }));
}

// Every picture handed over is one NewIcon and the item's pixels, with no file anywhere.
TEST_F(SniTrayTest, EachPictureIsOneNewIconInMemory) {
  BusService watcher(ZORV_SNI_WATCHER, dir_.path());
  const fs::path runtime = platform::env_var("XDG_RUNTIME_DIR").value_or("");
  ASSERT_FALSE(runtime.empty());
  const std::set<std::string> before = names_in(runtime);
  build();
  TrayBus bus(watcher);
  ASSERT_EQ(bus.icon().size(), 1u);  // the signal's match is in place once this answered
  std::shared_ptr<IconSink> sink = tray_->icon_sink();
  IconImage last;
  for (int n = 0; n < 24; ++n) {
    last = paint_tray_icon(IconState::Syncing, n);
    ASSERT_TRUE(sink->show(last));
  }
  ASSERT_TRUE(eventually([&] { return bus.new_icons() >= 24; }));
  EXPECT_EQ(bus.icon(), pixmap_of(last));
  EXPECT_EQ(bus.new_icons(), 24);
  EXPECT_EQ(names_in(runtime), before);
}

TEST_F(SniTrayTest, RegistersWithAWatcherThatComesLaterAndAgainWithTheNextOne) {
  build();
  EXPECT_EQ(missing_host_,
            "no tray host on the session bus (nothing owns org.kde.StatusNotifierWatcher)");
  {
    BusService watcher(ZORV_SNI_WATCHER, dir_.path());
    TrayBus bus(watcher);
    EXPECT_EQ(bus.path(), "/StatusNotifierItem");
    EXPECT_EQ(bus.tooltip(), "Zorv Sync");
  }
  // The next watcher says it is ready only once it owns the name.
  fs::remove(dir_.path() / "sni_watcher.ready");
  BusService next(ZORV_SNI_WATCHER, dir_.path());
  TrayBus again(next, 1);
  EXPECT_EQ(again.owner_pid(), getpid());
  EXPECT_EQ(next.calls().size(), 2u);
}

}  // namespace
}  // namespace zorv::shell::testing
