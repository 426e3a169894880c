/*
 * Supplies the JavaScript that gives the page its bridge to the host. A page call goes through
 * `invoke`, which posts the command and its arguments as one JSON string and settles its promise
 * from the JSON reply: a reply without a true `ok` rejects with its `error`, one with `bytes` is
 * decoded from base64 to a Uint8Array, and any other yields `value`. Events come the other way:
 * the page registers a function for a number, and the deliver function takes a JSON pair such as
 * `[1, event]` and calls the function stored under 1. A number no longer registered is ignored.
 */
#include "host_script.hpp"

namespace shell {

namespace {

// Everything the script uses is captured before the page's own scripts run, so a page script
// cannot change what the bridge does by replacing a global.
constexpr std::string_view kHostScript = R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qn;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const readyHandler = window.webkit.messageHandlers.page_ready;
  const frame = window.requestAnimationFrame.bind(window);
  let answered = false;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const decode64 = window.atob.bind(window);
  const define = Object.defineProperty;
  const freeze = Object.freeze;
  const granted = new Set([
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:window|start_dragging",
    "plugin:window|minimize",
  ]);
  const callbacks = new Map();
  let nextCallback = 1;

  function bytes(text) {
    const binary = decode64(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
    return out;
  }

  function refusal(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  // The host shows a panel that waits for the page once the first history answer is on screen:
  // the frame after the one that drew it.
  function firstHistoryAnswered() {
    if (answered || !readyHandler) return;
    answered = true;
    frame(() => frame(() => readyHandler.postMessage("page_ready")));
  }

  function invoke(cmd, args) {
    if (typeof cmd !== "string") return Promise.reject("A command name is a string");
    if (cmd.startsWith("plugin:") && !granted.has(cmd)) {
      return Promise.reject('Shell command "' + cmd + '" is not allowed for the window "main"');
    }
    let message;
    try {
      message = stringify({ cmd, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(refusal(error));
    }
    const sent = post(message);
    if (cmd === "query_history") sent.then(firstHistoryAnswered, firstHistoryAnswered);
    return sent.then(
      (text) => {
        const reply = parse(text);
        if (!reply.ok) throw reply.error;
        return "bytes" in reply ? bytes(reply.bytes) : reply.value;
      },
      (error) => {
        throw refusal(error);
      },
    );
  }

  function transformCallback(callback) {
    const id = nextCallback;
    nextCallback += 1;
    callbacks.set(id, callback);
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function deliver(text) {
    const [id, event] = parse(text);
    const callback = callbacks.get(id);
    if (typeof callback !== "function") return;
    try {
      callback(event);
    } catch (error) {
      console.error(error);
    }
  }

  define(window, "__QUILL_NEST__", {
    value: freeze({ invoke, transformCallback, unregisterCallback }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  define(window, "__QUILL_NEST_DELIVER__", { value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and the caller frees
// nothing. The callback table, the counter that starts at 1 and the `answered` flag live inside
// the script's closure, so the script must run again in each new document, where numbers from the
// previous one mean nothing. Without the `qn` message handler it returns early and defines neither
// global.
std::string_view host_script() { return kHostScript; }

}  // namespace shell
