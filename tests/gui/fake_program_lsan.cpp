// corvane-fake runs under the sanitizer build's leak check at its exit, as
// the GUI test programs do: the desktop libraries' own leaks are not ours.
#include "tests/gui/lsan_suppressions.h"

extern "C" const char* __lsan_default_suppressions() { return kGuiLsanSuppressions; }
