// Compression names of device connections and their numbers, which are the
// packet compression numbers of the USB device links: 0 none, 1 zlib, 2 LZ4.
#pragma once

#include <string>

namespace corvane::protocolv3::daemon {

// "no" 0, "zlib" 1, "lz4" 2; any other text (aliases and case variants
// included) 0. Resolve aliases with ConvertCompressAliasToReal first.
int CompressionTypeAsInt(const std::string& name);

// 0 "no", 1 "zlib", 2 "lz4"; any other number the default name.
std::string CompressionTypeAsStr(int kind);

// "bestsize" gives "zlib", "bestspeed" gives "lz4"; other texts unchanged.
std::string ConvertCompressAliasToReal(const std::string& name);

std::string GetDefaultCompressionAsStr();
int GetDefaultCompressionAsInt();

}  // namespace corvane::protocolv3::daemon
