#pragma once

#include <cstddef>

#include "usb/engine/core/buffer.h"
#include "usb/engine/core/packet.h"

namespace tilo {

// Payloads below this size are sent plain: compressing them rarely pays.
inline constexpr unsigned kCompressionThreshold = 160;

// Largest decompressed payload accepted from a peer: the largest URB buffer
// the virtual host controller hands over (64 MiB) plus room for the record
// header and the URB. It stops a small compressed packet from inflating into
// gigabytes.
inline constexpr std::size_t kMaxUncompressedSize = 64u * 1024 * 1024 + 4096;

// Compresses `length` payload bytes into at most two thirds of their size and
// returns the whole packet: the header's type word with bit 31 set, the
// compressed length, the compressed body. Empty when the payload does not
// shrink that far.
buffer compress(ECompr kind, const DataHeader* header, const void* payload, unsigned length);

// Compresses header.length bytes and returns the compressed body alone; on
// success sets bit 31 of header.type and header.length to the body's size,
// on failure leaves the header alone and returns an empty buffer.
buffer compress(ECompr kind, DataHeader& header, const void* payload);

// The decompressed bytes, or an empty buffer for corrupt data, an unknown
// kind or an output beyond kMaxUncompressedSize. The output starts at
// max(2 x input, sizeHint) and doubles while too small; each doubling
// counts in `retries`.
buffer uncompress(ECompr kind, const buffer& compressed, unsigned sizeHint, unsigned& retries);

// The compressed size, or -1 when the data does not fit `capacity`.
int do_compress(ECompr kind, void* destination, const void* source, unsigned sourceLength,
                unsigned capacity);

}  // namespace tilo
