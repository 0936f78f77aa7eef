#pragma once

namespace corvane::fuzz {

// Gives libFuzzer `flag` ("-name=value") as if it came last on the command
// line, unless the command line sets that flag itself. For
// LLVMFuzzerInitialize, whose arguments libFuzzer reads only after it ran.
void DefaultFuzzerFlag(int* argc, char*** argv, const char* flag);

// For targets that keep one instance of the code under test (a session, a
// controller) through all inputs: an input's allocations then never match
// its frees, and libFuzzer's leak check after each new input would run it
// again and scan the whole heap, ten times the input's own cost. Leaks are
// still reported when the run ends.
void KeepsStateAcrossInputs(int* argc, char*** argv);

// For targets whose every input runs through much of the service on several
// threads: libFuzzer's entropic schedule then spends most of each run on the
// frequencies of the tens of thousands of features the input touched, and
// the plain schedule leaves that time to the inputs (two to three times as
// many).
void TouchesMuchCode(int* argc, char*** argv);

}  // namespace corvane::fuzz
