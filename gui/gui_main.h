#pragma once

namespace corvane::gui {

// One run of the desktop GUI: its log, the signal handling, the application
// and its one window, until the event loop ends. INT, TERM and HUP end the
// loop in order (status 0, controller stopped); FPE, ILL, SEGV and ABRT, and
// an uncaught exception through abort, leave a line in the log and end the
// process by the signal. Returns the loop's result.
int Main(int argc, char** argv);

}  // namespace corvane::gui
