// The script the host injects into the page at document start, before any page script: the
// desktop marker `window.__QUILL_NEST__` with invoke / transformCallback / unregisterCallback,
// and the function through which the host delivers events.
#pragma once

#include <string_view>

namespace shell {

std::string_view host_script();

}  // namespace shell
