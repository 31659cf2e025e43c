/*
 * Turns a wanted status into menu calls, sending the status text, the update entry and the folder
 * list only when they differ from the stored copies. `apply` stores the icon state first, then
 * works through the menu and ends with the folders, which `apply_folders` rebuilds as a whole.
 * Each stored value has its own mutex, and no two of them are held at once. The results of the
 * menu calls are ignored, so the stored copies say what was last sent, not what the tray accepted.
 */
#include "shell/tray/tray_model.h"

#include <algorithm>

#include "model/text.h"

namespace zorv::shell {

void TrayState::apply(const TrayStatus& status) {
  {
    std::lock_guard lock(icon_mu_);
    icon_ = status.icon;
  }
  {
    std::lock_guard lock(status_mu_);
    if (status.status_text != shown_status_) {
      (void)menu_.set_label(TrayItem::Status, status.status_text);
      (void)menu_.set_tooltip("Zorv Sync: " + status.status_text);
      shown_status_ = status.status_text;
    }
  }
  // The enabled flags and the pause label are set every time: they cost one call each.
  (void)menu_.set_enabled(TrayItem::OpenWeb, status.web_url.has_value());
  (void)menu_.set_enabled(TrayItem::Pause, status.signed_in);
  (void)menu_.set_enabled(TrayItem::Sync, status.signed_in && !status.paused);
  {
    // Label and flag are compared as one pair: a change of either sends both.
    std::lock_guard lock(update_mu_);
    if (status.update_label != shown_update_.first ||
        status.update_enabled != shown_update_.second) {
      (void)menu_.set_label(TrayItem::Update, status.update_label);
      (void)menu_.set_enabled(TrayItem::Update, status.update_enabled);
      shown_update_ = {status.update_label, status.update_enabled};
    }
  }
  (void)menu_.set_label(TrayItem::Pause, status.paused ? "Resume syncing" : "Pause syncing");
  apply_folders(status.folders);
}

void TrayState::apply_folders(const std::vector<TrayFolder>& folders) {
  std::lock_guard lock(folders_mu_);
  if (same_folders(folders, shown_folders_)) return;
  (void)menu_.clear_folders();
  for (const TrayFolder& f : folders) {
    // A label that cannot be created leaves its item out; the others still come.
    (void)menu_.append_folder(std::string(kFolderItemPrefix) + f.id, lossy_utf8(f.folder.native()));
  }
  (void)menu_.set_enabled(TrayItem::Folders, !folders.empty());
  shown_folders_ = folders;
}

IconState TrayState::icon_state() const {
  std::lock_guard lock(icon_mu_);
  return icon_;
}

void apply_tray_status(TrayState* tray, const TrayStatus& status) {
  if (tray != nullptr) tray->apply(status);
}

std::string escape_menu_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

bool same_folders(const std::vector<TrayFolder>& a, const std::vector<TrayFolder>& b) {
  // With both end iterators given, lists of different lengths are unequal; without `b.end()`, a
  // shorter `b` would be read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const TrayFolder& x, const TrayFolder& y) {
                      return x.id == y.id && x.folder == y.folder;
                    });
}

}  // namespace zorv::shell
