/*
 * Checks that prepareTransferBuffer resizes a record so that exactly the requested number of bytes
 * follows its URB, for both pointer sizes. bulkRecord lays out the URB and the old data, getURB
 * gives a view of it, and the call returns where the data starts while keeping the view on the
 * record's bytes.
 */
#include "usb/engine/server/transfer_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "usb/engine/core/le_bytes.h"

namespace {

// A record holding a bulk URB (function 9) and `extra` bytes after it.
WUNP_common bulkRecord(bool x64, std::size_t extra, std::uint8_t fill) {
  const std::size_t size = x64 ? 128 : 72;
  std::vector<std::uint8_t> bytes(size, 0);
  tilo::le::put16(bytes.data(), 0, static_cast<std::uint16_t>(size));
  tilo::le::put16(bytes.data(), 2, 9);
  bytes.resize(size + extra, fill);
  WUNP_common record;
  record.X64 = x64;
  record.Data = tilo::alloc_buffer_data();
  record.Data.assign(bytes.data(), bytes.size());
  return record;
}

TEST(TransferBuffer, SizesTheDataAfterTheUrb) {
  const struct {
    // before is the data already behind the URB and n the size asked for: {64, 16} shrinks, {0,
    // 512} grows, and an n of 0 must still give a non-null pointer.
    std::size_t before, n;
  } cases[] = {{0, 512}, {64, 16}, {64, 0}, {0, 0}, {16, 1 << 20}};
  for (const bool x64 : {true, false}) {
    for (const auto& c : cases) {
      WUNP_common record = bulkRecord(x64, c.before, 0xAB);
      tilo::Urb urb = tilo::getURB(record, "test");
      ASSERT_TRUE(urb.valid());
      std::uint8_t* buffer = tilo::prepareTransferBuffer(record, urb, c.n);
      ASSERT_NE(buffer, nullptr);
      const std::size_t urbSize = x64 ? 128 : 72;
      EXPECT_EQ(record.Data.size(), urbSize + c.n);
      EXPECT_EQ(buffer, reinterpret_cast<std::uint8_t*>(record.Data.data()) + urbSize);
      // The view follows the data wherever it went.
      EXPECT_EQ(urb.start(), reinterpret_cast<std::uint8_t*>(record.Data.data()));
      EXPECT_EQ(urb.Function(), 9);
      // Old bytes kept, new bytes zero.
      for (std::size_t i = 0; i < c.n; ++i) {
        // With {16, 1 << 20} the first 16 bytes stay 0xAB and the rest must read zero.
        ASSERT_EQ(buffer[i], i < c.before ? 0xAB : 0) << i;
      }
    }
  }
}

TEST(TransferBuffer, NothingWithoutAUrb) {
  WUNP_common record;
  record.X64 = true;
  record.Data = tilo::alloc_buffer_data();
  tilo::Urb none;
  EXPECT_EQ(tilo::prepareTransferBuffer(record, none, 16), nullptr);
  EXPECT_TRUE(record.Data.empty());
}

}  // namespace
