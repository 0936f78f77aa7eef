#pragma once

// The RC4 stream cipher that the device layer applies to packet payloads.
// State: 258 bytes, the permutation then the indices i and j.
inline constexpr int kRc4StateSize = 258;

void rc4_init(unsigned char* state, const unsigned char* key, int keyLength);
// `in` and `out` may be the same range; nothing happens for length <= 0.
void rc4_crypt(unsigned char* state, const char* in, char* out, int length);
