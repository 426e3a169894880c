/*
 * Answers the metadata calls of Runtime with a failure whose text names the call. The arguments
 * are not read, so the application and its state stay as they are, and a caller gets no rows,
 * reply, entity text or payload to work with, only the error.
 */
#include "cloud/runtime.hpp"

namespace cloud {

using clipboard_core::fail;

clipboard_core::Result<std::vector<WipingJson>> Runtime::metadata_sync(quill_nest_app::Application&,
                                                                       const quill_nest_app::AppState&) {
  return fail("暂不可用：metadata_sync");
}
clipboard_core::Result<WipingJson> Runtime::metadata_rpc(std::string_view, const WipingJson&) {
  return fail("暂不可用：metadata_rpc");
}
clipboard_core::Result<std::string> Runtime::metadata_entity(const std::string&,
                                                             const clipboard_core::sync::SharedPayload&,
                                                             std::string_view) const {
  return fail("暂不可用：metadata_entity");
}
clipboard_core::Result<clipboard_core::sync::SharedPayload> Runtime::metadata_apply_row(
    const quill_nest_app::AppState&, const WipingJson&, bool, bool) {
  return fail("暂不可用：metadata_apply_row");
}

}  // namespace cloud
