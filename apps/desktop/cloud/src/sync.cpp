/*
 * Answers the sync pass, the origin upload and the applying of origins with a failure that names
 * the call. The arguments are not read, so the state passed in stays unchanged.
 */
#include "cloud/runtime.hpp"

namespace cloud {

using clipboard_core::fail;

clipboard_core::Status Runtime::sync(quill_nest_app::Application&, const quill_nest_app::AppState&, CloudState&) {
  return fail("暂不可用：sync");
}
clipboard_core::Result<WipingJson> Runtime::origin_upload(const quill_nest_app::AppState&,
                                                          const clipboard_core::sync::CapturePayload&,
                                                          const std::string&) {
  return fail("暂不可用：origin_upload");
}
clipboard_core::Status Runtime::apply_origins(const quill_nest_app::AppState&, const WipingJson&) {
  return fail("暂不可用：apply_origins");
}

}  // namespace cloud
