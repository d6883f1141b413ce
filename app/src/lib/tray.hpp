#pragma once
// The notification-area icon (a StatusNotifierItem through libayatana-appindicator): "Open Corvelle" and
// "Quit Corvelle"; visible (status Active) only while the background setting is on. A desktop without a
// notification area is no failure: the icon simply shows nowhere.
#include <filesystem>
#include <memory>

typedef struct _AppIndicator AppIndicator;

namespace corvelle::lib {

class App;

class Tray {
 public:
  // Null when the menu or the icon cannot be made. `icon_folder` receives the icon's picture when the icon
  // theme lacks its name.
  static std::unique_ptr<Tray> create(App& app, std::filesystem::path const& icon_folder);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_visible(bool visible);
  bool visible() const { return visible_; }

 private:
  Tray() = default;
  AppIndicator* indicator_ = nullptr;
  void* menu_ = nullptr;
  bool visible_ = false;
};

}  // namespace corvelle::lib
