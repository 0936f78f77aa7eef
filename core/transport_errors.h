#pragma once

#include <string>

namespace corvane::IO {

// Result codes of byte transports and device links besides the socket's
// own errno-style codes. They reuse errno numbers, so the system's text for
// the number would send a reader astray ("Socket operation on non-socket"
// for a transport that is merely not connected).
constexpr int kIncomplete = 32;    // exact or delimiter receive (or a write) ended short
constexpr int kNotConnected = 88;  // no connection under the transport
constexpr int kStreamEnded = 104;  // the peer ended the stream

// The text of a code that a transport or link reports: the own codes' own
// texts, the system's text for every other number.
std::string ErrorText(int code);

}  // namespace corvane::IO
