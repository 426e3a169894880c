// The services on Linux: the Secret Service keychain, the X11 desktop for the paste (a
// connection of its own, opened on first use), pauses on the GLib main loop, Tesseract, the XDG
// autostart file and the host's names.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "glib_pauser.hpp"
#include "secret_service_store.hpp"
#include "system.hpp"
#include "tesseract_recognizer.hpp"
#include "x11_desktop.hpp"
#include "xdg_autostart.hpp"

namespace linux_platform {

class LinuxServices : public bridge::Services {
 public:
  explicit LinuxServices(bridge::Pasteboard& pasteboard) : pasteboard_(pasteboard) {}

  platform_services::PasteDesktop* desktop() override;
  platform_services::Pauser& pauser() override { return pauser_; }
  platform_services::TextRecognizer& recognizer() override { return recognizer_; }
  platform_services::LoginItem& login_item() override;
  platform_services::KeyStore& key_store() override { return key_store_; }
  std::string device_name() override;
  std::optional<std::string> system_version() override;

 private:
  bridge::Pasteboard& pasteboard_;
  bool desktop_opened_ = false;  // main thread only
  std::unique_ptr<platform_services::linux_os::X11Desktop> desktop_;
  platform_services::linux_os::GlibPauser pauser_;
  platform_services::linux_os::TesseractRecognizer recognizer_;
  std::optional<platform_services::linux_os::XdgAutostart> autostart_;  // main thread only
  platform_services::linux_os::SecretServiceStore key_store_;
};

}  // namespace linux_platform
