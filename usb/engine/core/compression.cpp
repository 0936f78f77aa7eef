#include "usb/engine/core/compression.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "usb/engine/core/log.h"

namespace tilo {
namespace {

constexpr int kLz4Attempts = 17;

}  // namespace

int do_compress(ECompr kind, void* destination, const void* source, unsigned sourceLength,
                unsigned capacity) {
  switch (kind) {
    case kComprLz4: {
      if (sourceLength > static_cast<unsigned>(LZ4_MAX_INPUT_SIZE) || capacity > INT_MAX) return -1;
      const int n = LZ4_compress_default(static_cast<const char*>(source),
                                         static_cast<char*>(destination),
                                         static_cast<int>(sourceLength), static_cast<int>(capacity));
      return n < 1 ? -1 : n;
    }
    case kComprZlib: {
      uLongf produced = capacity;
      const int rc = ::compress(static_cast<Bytef*>(destination), &produced,
                                static_cast<const Bytef*>(source), sourceLength);
      if (rc == Z_OK) return static_cast<int>(produced);
      if (rc != Z_BUF_ERROR) Log::printf(3, "%s", zError(rc));
      return -1;
    }
    default:
      Log::printf(3, "%s: bad compression algorithm #%d", "do_compress", static_cast<int>(kind));
      return -1;
  }
}

buffer compress(ECompr kind, const DataHeader* header, const void* payload, unsigned length) {
  const unsigned capacity = static_cast<unsigned>((2ull * length) / 3);
  buffer packet = alloc_buffer_data();
  packet.resize(static_cast<std::size_t>(capacity) + DataHeader::kSize);
  const int n = do_compress(kind, packet.data() + DataHeader::kSize, payload, length, capacity);
  if (n < 0) return alloc_buffer_data();
  packet.resize(static_cast<std::size_t>(n) + DataHeader::kSize);
  DataHeader out;
  out.type = (header ? header->type : 0) | DataHeader::kCompressedBit;
  out.length = static_cast<std::uint32_t>(n);
  out.write(packet.data());
  return packet;
}

buffer compress(ECompr kind, DataHeader& header, const void* payload) {
  const unsigned capacity = static_cast<unsigned>((2ull * header.length) / 3);
  buffer body = alloc_buffer_data();
  body.resize(capacity);
  const int n = do_compress(kind, body.data(), payload, header.length, capacity);
  if (n < 0) return alloc_buffer_data();
  body.resize(static_cast<std::size_t>(n));
  header.type |= DataHeader::kCompressedBit;
  header.length = static_cast<std::uint32_t>(n);
  return body;
}

buffer uncompress(ECompr kind, const buffer& compressed, unsigned sizeHint, unsigned& retries) {
  if (kind != kComprZlib && kind != kComprLz4) {
    Log::printf(3, "%s: bad uncompression algorithm #%d", "uncompress", static_cast<int>(kind));
    return alloc_buffer_data();
  }
  std::size_t size = std::max<std::uint64_t>(2ull * compressed.size(), sizeHint);
  size = std::min(size, kMaxUncompressedSize);
  if (size == 0) size = 1;
  buffer out = alloc_buffer_data();
  for (int attempt = 1;; ++attempt) {
    out.resize(size);
    std::size_t produced = 0;
    bool tooSmall = false;
    if (kind == kComprZlib) {
      uLongf length = size;
      const int rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                                  reinterpret_cast<const Bytef*>(compressed.data()),
                                  compressed.size());
      if (rc == Z_OK) {
        produced = length;
      } else if (rc == Z_BUF_ERROR) {
        tooSmall = true;
      } else {
        Log::printf(3, "%s", zError(rc));
        return alloc_buffer_data();
      }
    } else {
      const int n = compressed.size() > INT_MAX
                        ? -1
                        : LZ4_decompress_safe(compressed.data(), out.data(),
                                              static_cast<int>(compressed.size()),
                                              static_cast<int>(size));
      if (n >= 0) {
        produced = static_cast<std::size_t>(n);
      } else if (attempt >= kLz4Attempts) {
        Log::printf(3, "%s: lz4 error", "lz4_uncompress");
        return alloc_buffer_data();
      } else {
        tooSmall = true;
      }
    }
    if (!tooSmall) {
      out.resize(produced);
      return out;
    }
    if (size >= kMaxUncompressedSize) {
      Log::printf(3, "%s: output beyond %zu bytes refused", "uncompress", kMaxUncompressedSize);
      return alloc_buffer_data();
    }
    size = std::min(size * 2, kMaxUncompressedSize);
    ++retries;
  }
}

}  // namespace tilo
