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

// One deflate and one inflate stream per thread, reset between packets:
// setting a stream up and tearing it down costs far more than a small
// packet's compression. A reset stream is in the state a fresh one starts
// in, so the bytes produced are those of zlib's one-shot calls.
class ZlibStreams {
 public:
  ZlibStreams() = default;
  ZlibStreams(const ZlibStreams&) = delete;
  ZlibStreams& operator=(const ZlibStreams&) = delete;
  ~ZlibStreams() {
    if (deflateReady_) deflateEnd(&deflate_);
    if (inflateReady_) inflateEnd(&inflate_);
  }

  // A reset deflate stream, or null (with the zlib code) when none can be made.
  z_stream* deflater(int& rc) {
    if (!deflateReady_) {
      deflate_ = z_stream{};
      rc = deflateInit(&deflate_, Z_DEFAULT_COMPRESSION);
      if (rc != Z_OK) return nullptr;
      deflateReady_ = true;
    } else {
      rc = deflateReset(&deflate_);
      if (rc != Z_OK) return nullptr;
    }
    return &deflate_;
  }

  z_stream* inflater(int& rc) {
    if (!inflateReady_) {
      inflate_ = z_stream{};
      rc = inflateInit(&inflate_);
      if (rc != Z_OK) return nullptr;
      inflateReady_ = true;
    } else {
      rc = inflateReset(&inflate_);
      if (rc != Z_OK) return nullptr;
    }
    return &inflate_;
  }

 private:
  z_stream deflate_{};
  z_stream inflate_{};
  bool deflateReady_ = false;
  bool inflateReady_ = false;
};

ZlibStreams& zlibStreams() {
  thread_local ZlibStreams streams;
  return streams;
}

// zlib's one-shot compress on the thread's stream: Z_OK with `produced`
// set, Z_BUF_ERROR when the output does not fit, another code on error.
int deflateOnce(void* destination, unsigned capacity, const void* source, unsigned sourceLength,
                std::size_t& produced) {
  int rc = Z_OK;
  z_stream* z = zlibStreams().deflater(rc);
  if (z == nullptr) return rc;
  z->next_in = static_cast<Bytef*>(const_cast<void*>(source));
  z->avail_in = sourceLength;
  z->next_out = static_cast<Bytef*>(destination);
  z->avail_out = capacity;
  rc = deflate(z, Z_FINISH);
  if (rc == Z_STREAM_END) {
    produced = z->total_out;
    return Z_OK;
  }
  return rc == Z_OK ? Z_BUF_ERROR : rc;
}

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
      std::size_t produced = 0;
      const int rc = deflateOnce(destination, capacity, source, sourceLength, produced);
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
  buffer packet = alloc_buffer_data(static_cast<std::size_t>(capacity) + DataHeader::kSize);
  packet.resize_for_overwrite(static_cast<std::size_t>(capacity) + DataHeader::kSize);
  const int n = do_compress(kind, packet.data() + DataHeader::kSize, payload, length, capacity);
  if (n < 0) return buffer();
  packet.resize(static_cast<std::size_t>(n) + DataHeader::kSize);
  DataHeader out;
  out.type = (header ? header->type : 0) | DataHeader::kCompressedBit;
  out.length = static_cast<std::uint32_t>(n);
  out.write(packet.data());
  return packet;
}

buffer compress(ECompr kind, DataHeader& header, const void* payload) {
  const unsigned capacity = static_cast<unsigned>((2ull * header.length) / 3);
  buffer body = alloc_buffer_data(capacity);
  body.resize_for_overwrite(capacity);
  const int n = do_compress(kind, body.data(), payload, header.length, capacity);
  if (n < 0) return buffer();
  body.resize(static_cast<std::size_t>(n));
  header.type |= DataHeader::kCompressedBit;
  header.length = static_cast<std::uint32_t>(n);
  return body;
}

namespace {

// Inflates on the thread's stream into `out`, doubling it while it is full:
// what stays of the earlier attempts is kept, so a doubling costs no
// restart.
buffer inflateGrowing(const buffer& compressed, std::size_t size, unsigned& retries) {
  int rc = Z_OK;
  z_stream* z = zlibStreams().inflater(rc);
  if (z == nullptr) {
    Log::printf(3, "%s", zError(rc));
    return buffer();
  }
  buffer out = alloc_buffer_data(size);
  out.resize_for_overwrite(size);
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z->avail_in = static_cast<uInt>(compressed.size());
  std::size_t produced = 0;
  for (;;) {
    z->next_out = reinterpret_cast<Bytef*>(out.data()) + produced;
    z->avail_out = static_cast<uInt>(size - produced);
    rc = inflate(z, Z_NO_FLUSH);
    produced = size - z->avail_out;
    if (rc == Z_STREAM_END) {
      out.resize_for_overwrite(produced);
      return out;
    }
    const bool full = z->avail_out == 0;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || !full) {
      // Z_BUF_ERROR with room left: the input ended inside the stream.
      const int code = rc == Z_NEED_DICT || rc == Z_BUF_ERROR || rc == Z_OK ? Z_DATA_ERROR : rc;
      Log::printf(3, "%s", zError(code));
      return buffer();
    }
    if (size >= kMaxUncompressedSize) {
      Log::printf(3, "%s: output beyond %zu bytes refused", "uncompress", kMaxUncompressedSize);
      return buffer();
    }
    size = std::min(size * 2, kMaxUncompressedSize);
    ++retries;
    out.resize_for_overwrite(size);
  }
}

}  // namespace

buffer uncompress(ECompr kind, const buffer& compressed, unsigned sizeHint, unsigned& retries) {
  if (kind != kComprZlib && kind != kComprLz4) {
    Log::printf(3, "%s: bad uncompression algorithm #%d", "uncompress", static_cast<int>(kind));
    return alloc_buffer_data();
  }
  std::size_t size = std::max<std::uint64_t>(2ull * compressed.size(), sizeHint);
  size = std::min(size, kMaxUncompressedSize);
  if (size == 0) size = 1;
  if (kind == kComprZlib) return inflateGrowing(compressed, size, retries);
  if (compressed.size() > INT_MAX) {
    Log::printf(3, "%s: lz4 error", "lz4_uncompress");
    return buffer();
  }
  buffer out = alloc_buffer_data(size);
  for (int attempt = 1;; ++attempt) {
    out.resize_for_overwrite(size);
    const int n = LZ4_decompress_safe(compressed.data(), out.data(),
                                      static_cast<int>(compressed.size()), static_cast<int>(size));
    if (n >= 0) {
      out.resize_for_overwrite(static_cast<std::size_t>(n));
      return out;
    }
    if (attempt >= kLz4Attempts) {
      Log::printf(3, "%s: lz4 error", "lz4_uncompress");
      return buffer();
    }
    if (size >= kMaxUncompressedSize) {
      Log::printf(3, "%s: output beyond %zu bytes refused", "uncompress", kMaxUncompressedSize);
      return buffer();
    }
    size = std::min(size * 2, kMaxUncompressedSize);
    ++retries;
    // A failed attempt leaves nothing worth keeping: growing an empty buffer
    // copies no stale bytes.
    out.resize_for_overwrite(0);
  }
}

}  // namespace tilo
