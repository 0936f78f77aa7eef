/*
 * RC4 in two steps: rc4_init mixes the key into the permutation, then rc4_crypt XORs data with the
 * keystream, so the same call encrypts and decrypts.
 */
#include "usb/engine/core/rc4.h"

#include <utility>

void rc4_init(unsigned char* state, const unsigned char* key, int keyLength) {
  for (int i = 0; i < 256; ++i) state[i] = static_cast<unsigned char>(i);
  state[256] = 0;
  state[257] = 0;
  // Without a key the permutation stays in order; the modulo below needs a positive length.
  if (keyLength <= 0) return;
  unsigned j = 0;
  for (int i = 0; i < 256; ++i) {
    j = (j + state[i] + key[i % keyLength]) & 0xFF;
    std::swap(state[i], state[j]);
  }
}

void rc4_crypt(unsigned char* state, const char* in, char* out, int length) {
  unsigned i = state[256];
  unsigned j = state[257];
  for (int n = 0; n < length; ++n) {
    i = (i + 1) & 0xFF;
    j = (j + state[i]) & 0xFF;
    std::swap(state[i], state[j]);
    const unsigned char k = state[(state[i] + state[j]) & 0xFF];
    out[n] = static_cast<char>(static_cast<unsigned char>(in[n]) ^ k);
  }
  // Saved so that the next call continues the keystream: 4 bytes and then 6 give the same output
  // as 10 at once.
  state[256] = static_cast<unsigned char>(i);
  state[257] = static_cast<unsigned char>(j);
}
