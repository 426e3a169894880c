// Opening a web link from the page in the default browser: only http and https URLs with a
// host, checked and normalised by the URL standard, handed to the desktop's opener as one
// argument of an argument vector (never through a shell).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "clipboard_core/result.hpp"

namespace commands {

inline constexpr std::string_view kLinkNotFull = "链接无效，请使用完整的 http 或 https 地址";
inline constexpr std::string_view kLinkUnparsable = "链接无效，请检查地址";
inline constexpr std::string_view kLinkNotWeb = "仅支持打开 http 或 https 网页链接";
inline constexpr std::string_view kBrowserNotStarted = "无法打开默认浏览器";
inline constexpr std::string_view kBrowserFailed = "无法打开默认浏览器，请检查系统设置";

inline constexpr std::size_t kMaxLinkBytes = 16'384;

// The program that opens a URL; run as `program open -- URL`, so GIO's "gio" by default.
struct LinkOpener {
  std::filesystem::path program = "/usr/bin/gio";
};

// The serialised URL to open, or the sentence why the raw link is refused: over 16,384 bytes
// or holding a control character (C0, U+007F..U+009F); no URL after trimming white space;
// not http or https, or without a host.
clipboard_core::Result<std::string> web_link_target(std::string_view raw);

// Runs the opener with "open", "--" and `url`, waits for it, and answers success only for exit
// status 0. Standard input and output are /dev/null, standard error is inherited.
clipboard_core::Status run_link_opener(const LinkOpener& opener, const std::string& url);

// web_link_target, then run_link_opener.
clipboard_core::Status open_web_link(std::string_view raw, const LinkOpener& opener);

}  // namespace commands
