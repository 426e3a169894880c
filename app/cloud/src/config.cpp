/*
 * Builds the cloud settings and the table of platform calls the cloud code runs on. runtime_config
 * starts from the compiled-in values and, when the environment names a settings file, hands them
 * to read_settings_file, which replaces the four texts it reads. An error there goes back to the
 * caller; there is no fallback to the built-in settings. real_platform is independent of that
 * path.
 */
#include "cloud/config.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cloud/wiping_json.hpp"
#include "platform/clipboard.hpp"
#include "platform/host.hpp"
#include "platform/keychain.hpp"

namespace cloud {
namespace {

using clipboard_core::fail;

clipboard_core::Error bad_settings(const std::string& why) { return fail("云端设置文件无效：" + why); }

}  // namespace

Config build_config() {
  Config config;
  config.rest_host = QN_CLOUD_DEFAULT_REST_HOST;
  config.auth_host = QN_CLOUD_DEFAULT_AUTH_HOST;
  config.environment = QN_CLOUD_DEFAULT_ENVIRONMENT;
  config.ca_file = QN_CLOUD_DEFAULT_CA_FILE;
  return config;
}

// `base` is taken by value, so a failure halfway, say a good restHost and a missing authHost,
// drops the partly filled copy and hands back just the error.
clipboard_core::Result<Config> read_settings_file(const std::filesystem::path& path, Config base) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return bad_settings("无法读取 " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = parse_wiping_json(text.str());
  if (!parsed) return bad_settings(parsed.message());
  if (!parsed->is_object()) return bad_settings("应为 JSON 对象");
  // A key that is absent or not a string is an error even for caFile; may_be_empty lets an empty
  // text through and nothing else.
  auto take = [&](const char* key, std::string& out, bool may_be_empty) -> clipboard_core::Status {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return bad_settings(std::string("缺少文本 ") + key);
    const auto& value = it->get_ref<const WipedString&>();
    if (value.empty() && !may_be_empty) return bad_settings(std::string(key) + " 为空");
    out.assign(value.begin(), value.end());
    return {};
  };
  if (auto s = take("restHost", base.rest_host, false); !s) return s.error();
  if (auto s = take("authHost", base.auth_host, false); !s) return s.error();
  if (auto s = take("environment", base.environment, false); !s) return s.error();
  if (auto s = take("caFile", base.ca_file, true); !s) return s.error();
  return base;
}

clipboard_core::Result<Config> runtime_config() {
  const char* file = std::getenv("QN_CLOUD_SETTINGS");
  // A variable set to empty text counts as unset.
  if (file == nullptr || *file == '\0') return build_config();
  return read_settings_file(file, build_config());
}

Platform real_platform(std::function<void()> wake_ocr) {
  Platform calls;
  calls.system_version = platform::system_version;
  calls.write_content = platform::write_content;
  calls.sync_wrapping_key = platform::sync_wrapping_key;
  calls.clear_clipboard = platform::clear_content;
  calls.wake_ocr = std::move(wake_ocr);
  return calls;
}

}  // namespace cloud
