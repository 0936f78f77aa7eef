#include "core/transport_errors.h"

#include "core/tools.h"

namespace corvane::IO {

std::string ErrorText(int code) {
  switch (code) {
    // A write the peer stopped taking (a broken pipe) ends short as well.
    case kIncomplete: return "Transfer incomplete: the stream ended or broke off";
    case kNotConnected: return "Not connected";
    // Also what a reset reads as.
    case kStreamEnded: return "Connection ended by the peer";
    default: return Core::Tools::Compat::strerror(code);
  }
}

}  // namespace corvane::IO
