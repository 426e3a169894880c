// The program: builds the application on the GTK shell, runs the setup step once the shell is
// up, and runs the event loop until the quit item ends it.
#pragma once

namespace quill_nest_app {

// Never returns: the process ends with the quit item's status (0), 101 when the application
// context cannot be built, or 1 when start-up fails. Options: "--background" starts without
// showing the panel; "--automation" lets WebKitWebDriver drive the panel's page.
[[noreturn]] void run(int argc, char** argv);

}  // namespace quill_nest_app
