// The application's build-time configuration, checked once at start-up before the shell is
// built: the product's texts and version, the page's assets and its content security policy.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_core/result.hpp"
#include "shell/assets.hpp"

namespace shell {

inline constexpr std::string_view kProductName = "Quill Nest";
inline constexpr std::string_view kVersion = "0.2.6";
inline constexpr std::string_view kIdentifier = "com.quillnest.desktop";
inline constexpr std::string_view kPackageName = "quill-nest-desktop";
inline constexpr std::string_view kPanelLabel = "main";
inline constexpr int kPanelLogicalWidth = 420;
inline constexpr int kPanelLogicalHeight = 460;

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

// "MAJOR.MINOR.PATCH" with decimal numbers without leading zeros; an error otherwise.
clipboard_core::Result<SemanticVersion> parse_version(std::string_view text);

struct AppContext {
  SemanticVersion version;
  std::span<const assets::Entry> assets;
  // The CSP sources of the scripts the host injects, added to every HTML response.
  std::vector<std::string> script_hashes;
};

// Checks the configuration and the embedded page (every file decompresses to its length and
// the entry document is there) and answers the context.
clipboard_core::Result<AppContext> build_context(std::span<const assets::Entry> table,
                                                 const std::vector<std::string_view>& injected_scripts);

}  // namespace shell
