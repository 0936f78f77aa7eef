#include "net/io_socket.h"

namespace corvane::IO {

Socket::~Socket() = default;

}  // namespace corvane::IO
