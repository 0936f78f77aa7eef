/*
 * Maps compression names to link numbers and back. The default is kept as a name only and its
 * number is looked up from it, so the two cannot drift apart.
 */
#include "protocol/compression.h"

#include "protocol/vocabulary_daemon.h"

namespace corvane::protocolv3::daemon {

namespace {
namespace names = value::conn_info::compression;
}

int CompressionTypeAsInt(const std::string& name) {
  if (name == names::zlib) return 1;
  if (name == names::lz4) return 2;
  return 0;
}

// Not a mirror of the other direction: the number 7 gives the default "lz4", while an unknown name
// gives 0.
std::string CompressionTypeAsStr(int kind) {
  switch (kind) {
    case 0: return names::no;
    case 1: return names::zlib;
    case 2: return names::lz4;
    default: return GetDefaultCompressionAsStr();
  }
}

std::string ConvertCompressAliasToReal(const std::string& name) {
  if (name == names::bestsize) return names::zlib;
  if (name == names::bestspeed) return names::lz4;
  return name;
}

std::string GetDefaultCompressionAsStr() { return names::lz4; }

int GetDefaultCompressionAsInt() { return CompressionTypeAsInt(GetDefaultCompressionAsStr()); }

}  // namespace corvane::protocolv3::daemon
