/*
 * Converts a byte stream to base64 text and back, holding only one group in memory at a time. The
 * encoder packs up to three bytes into 24 bits and writes four characters; the decoder gathers
 * 6-bit values until four of them make three bytes. Both run until the input stream yields no
 * more.
 */
#include "usb/engine/core/stream_base64.h"

namespace base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void encode(std::istream& in, std::ostream& out, int lineLength) {
  // A length of 76 gives 19 groups per line; anything below 4 gives 0, which turns line breaks
  // off.
  const int groupsPerLine = lineLength > 0 ? lineLength / 4 : 0;
  int groupsOnLine = 0;
  unsigned char group[3];
  while (true) {
    in.read(reinterpret_cast<char*>(group), 3);
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    if (got < 3) group[2] = 0;
    if (got < 2) group[1] = 0;
    const unsigned bits = (unsigned(group[0]) << 16) | (unsigned(group[1]) << 8) | group[2];
    out.put(kAlphabet[(bits >> 18) & 63]);
    out.put(kAlphabet[(bits >> 12) & 63]);
    out.put(got > 1 ? kAlphabet[(bits >> 6) & 63] : '=');
    out.put(got > 2 ? kAlphabet[bits & 63] : '=');
    if (groupsPerLine > 0 && ++groupsOnLine == groupsPerLine) {
      out << "\r\n";
      groupsOnLine = 0;
    }
    // A short read means the input has ended and the '=' fill is written, so no group may follow.
    if (got < 3) break;
  }
  if (groupsPerLine > 0 && groupsOnLine > 0) out << "\r\n";
}

void decode(std::istream& in, std::ostream& out) {
  unsigned bits = 0;
  int count = 0;
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    const int value = valueOf(c);
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(value);
    if (++count == 4) {
      out.put(static_cast<char>((bits >> 16) & 0xFF));
      out.put(static_cast<char>((bits >> 8) & 0xFF));
      out.put(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  // Two leftover characters hold 12 bits, of which the low 4 are padding; three hold 18, with 2 of
  // padding. A single one cannot fill a byte and is dropped.
  if (count == 2) {
    out.put(static_cast<char>((bits >> 4) & 0xFF));
  } else if (count == 3) {
    out.put(static_cast<char>((bits >> 10) & 0xFF));
    out.put(static_cast<char>((bits >> 2) & 0xFF));
  }
}

}  // namespace base64
