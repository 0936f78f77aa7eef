#pragma once

// For tests only: bring the process-wide port mapper back to its start.
namespace corvane::Net::NATT::Testing {

// Removes every client, waits until the worker has gone down and forgets every
// gateway. The client id counter keeps counting.
void Reset();
// True while a worker thread runs.
bool WorkerRunning();

}  // namespace corvane::Net::NATT::Testing
