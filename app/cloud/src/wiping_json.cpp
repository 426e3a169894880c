#include "cloud/wiping_json.hpp"

#include <set>
#include <string>

#include "clipboard_core/strict_json.hpp"

namespace cloud {
namespace {

using Base = nlohmann::detail::json_sax_dom_parser<WipingJson>;

// The library's DOM builder keeps the last of repeated keys; this one stops at the second, and
// at a level deeper than the bound before it is built. The parser calls the handler's members by
// name on this type, so hiding them is enough.
class StrictBuilder : public Base {
 public:
  explicit StrictBuilder(WipingJson& root) : Base(root, false) {}

  bool start_object(std::size_t length) {
    if (!deeper()) return false;
    return Base::start_object(length);
  }
  bool end_object() {
    open_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t length) {
    if (!deeper()) return false;
    return Base::start_array(length);
  }
  bool end_array() {
    open_.pop_back();
    return Base::end_array();
  }
  bool key(string_t& key) {
    if (!open_.back().insert(key).second) {
      repeated_ = std::string(key.begin(), key.end());
      return false;
    }
    return Base::key(key);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    position_ = position;
    return Base::parse_error(position, token, error);
  }

  const std::optional<std::string>& repeated() const { return repeated_; }
  bool too_deep() const { return too_deep_; }
  std::size_t position() const { return position_; }

 private:
  bool deeper() {
    if (open_.size() == clipboard_core::kMaxJsonNesting) {
      too_deep_ = true;
      return false;
    }
    open_.emplace_back();
    return true;
  }

  // The keys seen so far in each open container (empty for arrays).
  std::vector<std::set<string_t>> open_;
  std::optional<std::string> repeated_;
  bool too_deep_ = false;
  std::size_t position_ = 0;
};

}  // namespace

clipboard_core::Result<WipingJson> parse_wiping_json(std::string_view text) {
  WipingJson root;
  StrictBuilder builder(root);
  bool parsed = false;
  try {
    auto parser = nlohmann::detail::parser<WipingJson, nlohmann::detail::iterator_input_adapter<const char*>>(
        nlohmann::detail::input_adapter(text.data(), text.data() + text.size()), nullptr, false, false);
    parsed = parser.sax_parse(&builder, true);
  } catch (const WipingJson::exception&) {
    parsed = false;
  }
  if (builder.repeated()) return clipboard_core::fail("duplicate field `" + *builder.repeated() + "`");
  if (builder.too_deep()) return clipboard_core::fail(std::string(clipboard_core::kJsonTooDeep));
  if (!parsed) return clipboard_core::fail("Malformed JSON at byte " + std::to_string(builder.position()));
  return root;
}

WipedString dump_wiping_json(const WipingJson& value) {
  return value.dump(-1, ' ', false, WipingJson::error_handler_t::replace);
}

clipboard_core::Status read_value(const nlohmann::json& value, std::string_view path, WipedString& out) {
  if (!value.is_string()) return clipboard_core::type_error(path, "text", value);
  const std::string& text = value.get_ref<const std::string&>();
  out.assign(text.data(), text.size());
  return {};
}

}  // namespace cloud
