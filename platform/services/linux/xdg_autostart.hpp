// The login item on Linux: the XDG autostart file
// $XDG_CONFIG_HOME/autostart/com.quillnest.desktop.desktop (default ~/.config/autostart),
// written atomically, whose Exec line is the quoted path of our executable. It is enabled when
// the file parses, is neither hidden nor disabled, and names our executable; any other file
// under that name counts as "not found", so that switching on rewrites it and switching off
// removes it.
#pragma once

#include <optional>
#include <string>

#include "platform_services/login_item.hpp"

namespace platform_services::linux_os {

class XdgAutostart : public LoginItem {
 public:
  struct Options {
    std::string config_home;  // empty: $XDG_CONFIG_HOME if absolute, else ~/.config
    std::string executable;   // empty: this process's executable
  };

  XdgAutostart();
  explicit XdgAutostart(Options options);

  LoginItemStatus status() override;
  Done register_item() override;
  Done unregister_item() override;

  std::string file_path() const;
  const std::string& executable() const { return options_.executable; }

 private:
  Options options_;
};

// The autostart file's text for `executable`, started with "--background" (the settings switch
// and the start-up refresh both write it); none when the path cannot be written into it.
std::optional<std::string> autostart_entry_text(const std::string& executable);

}  // namespace platform_services::linux_os
