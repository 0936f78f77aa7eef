// Overflows a signed integer on any input of four bytes or more whose value
// is positive: a fuzz run of it must fail, or the sanitizer flags of the fuzz
// build let undefined behaviour pass.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(int)) return 0;
  int value = 0;
  std::memcpy(&value, data, sizeof value);
  volatile int base = INT_MAX;
  if (value > 0) {
    volatile int sum = base + value;
    (void)sum;
  }
  return 0;
}
