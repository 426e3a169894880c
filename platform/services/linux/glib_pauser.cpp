/*
 * Schedules each pause as a one-shot GLib timeout and returns at once; the callback then runs from
 * the main loop.
 */
#include "glib_pauser.hpp"

#include <glib.h>

namespace platform_services::linux_os {
namespace {

gboolean fire(gpointer data) {
  auto* resume = static_cast<std::function<void()>*>(data);
  try {
    (*resume)();
  } catch (...) {
    // The paste reports its own failures; nothing may escape into the main loop.
  }
  return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GlibPauser::pause(std::chrono::nanoseconds duration, std::function<void()> resume) {
  // The cast drops fractions of a millisecond: 50,000,000 ns gives 50, and anything below 1 ms
  // gives 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  GSource* source = g_timeout_source_new(static_cast<guint>(ms));
  // The source owns the heap copy; GLib calls release when the source is destroyed, fired or not.
  g_source_set_callback(source, fire, new std::function<void()>(std::move(resume)), release);
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  g_source_unref(source);
}

}  // namespace platform_services::linux_os
