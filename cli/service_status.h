#pragma once

#include <cstdio>

namespace corvane::cli {

// Results of WaitServiceStatus.
enum ServiceStatus {
  kLoggedIn = 0,
  kNoService = 1,
  kServiceBusy = 2,
  kLoginRequired = 3,
  kNoCentralServer = 4,
  kStatusUnreadable = 5,
  kUserUnknown = 6,
  kNoSecureLink = 7,  // this end cannot make the link's TLS context
};

// Polls the library's status until it settles or `timeout_ms` is used up,
// measured on the monotonic clock whatever each read of the status costs
// (they wait a little inside the library): a read is started only when,
// costing what the last one did, it ends by then.
int WaitServiceStatus(int timeout_ms);
void PrintServiceStatusError(std::FILE* out, int code);
// Whether the link to the local service is up; prints and says true when the
// status cannot be read, so that the caller goes on.
bool IsPipeConnected(std::FILE* out);
void SleepMs(int milliseconds);

}  // namespace corvane::cli
