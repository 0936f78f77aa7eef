/*
 * Checks packet compression with zlib and LZ4, and the RC4 cipher. Payloads go through compress,
 * which adds or updates a packet header and gives nothing back when too little is saved, then
 * through uncompress, which enlarges its output until the data fits and counts the doublings.
 * Other tests call do_compress directly to control the exact capacity. Failures are read from a
 * captured log that all the compression tests share, so it is cleared before each test and again
 * before a step whose messages matter.
 */
#include "usb/engine/core/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb/engine/core/engine_log_capture.h"
#include "usb/engine/core/rc4.h"

namespace {

const tilo::ECompr kKinds[] = {tilo::kComprZlib, tilo::kComprLz4};

struct Compression : ::testing::Test {
  tilo::testing::EngineLogCapture& log = tilo::testing::EngineLogCapture::Get();
  void SetUp() override { log.Clear(); }
};

// A fixed seed gives the same bytes on each run, so whether they compress does not vary.
std::vector<char> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<char> v(n);
  for (char& c : v) c = static_cast<char>(gen());
  return v;
}

// Text-like data that compresses well but not to nothing.
std::vector<char> compressibleBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  static const char* words[] = {"usb ", "device ", "transfer ", "endpoint ", "irp ", "urb "};
  std::vector<char> v;
  while (v.size() < n) {
    const char* w = words[gen() % 6];
    v.insert(v.end(), w, w + std::strlen(w));
  }
  // The last word may run past n, so the excess is cut off.
  v.resize(n);
  return v;
}

// Strips the 8-byte header. The packet must be at least that long: the subtraction is unsigned and
// would wrap for an empty one, so callers with doubtful packets check first.
tilo::buffer bodyOf(const tilo::buffer& packet) {
  tilo::buffer body = tilo::alloc_buffer_data();
  body.assign(packet.data() + 8, packet.size() - 8);
  return body;
}

}  // namespace

TEST_F(Compression, RoundTripsAndRefusesWhatDoesNotShrinkByAThird) {
  for (const tilo::ECompr kind : kKinds) {
    for (const std::size_t n : {160u, 4096u, 65536u, 1048576u}) {
      const std::vector<char> plain = compressibleBytes(n, static_cast<unsigned>(n));
      const tilo::DataHeader header{tilo::kIrpReply, static_cast<std::uint32_t>(n)};
      const tilo::buffer packet =
          tilo::compress(kind, &header, plain.data(), static_cast<unsigned>(n));
      ASSERT_FALSE(packet.empty()) << kind << " " << n;
      const auto h = tilo::is_network_packet(packet);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->type, tilo::kIrpReply | tilo::DataHeader::kCompressedBit);
      // Two thirds of the plain size is the most a body may take: 106 bytes for a payload of 160.
      EXPECT_LE(h->length, 2 * n / 3);
      unsigned retries = 0;
      const tilo::buffer back = tilo::uncompress(kind, bodyOf(packet), 0, retries);
      ASSERT_EQ(back.size(), n);
      EXPECT_EQ(std::memcmp(back.data(), plain.data(), n), 0);

      // Random bytes do not shrink, so compress has to return an empty buffer, the sign to send
      // the payload as it is.
      const std::vector<char> noise = randomBytes(n, 7);
      EXPECT_TRUE(tilo::compress(kind, &header, noise.data(), static_cast<unsigned>(n)).empty());
    }
    // One or two bytes leave no room at all.
    const tilo::DataHeader header{0, 2};
    EXPECT_TRUE(tilo::compress(kind, &header, "\0\0", 1).empty());
    EXPECT_TRUE(tilo::compress(kind, &header, "\0\0", 2).empty());
  }
  EXPECT_TRUE(log.Lines().empty()) << "not shrinking enough is no error";
}

TEST_F(Compression, CapacityIsExactlyTheLimit) {
  // The compressed size of a 300-byte payload decides alone: it fits a
  // capacity of exactly that size and not one byte less.
  for (const tilo::ECompr kind : kKinds) {
    const std::vector<char> plain = compressibleBytes(300, 3);
    std::vector<char> out(400);
    // A first run with ample room finds the size; the two runs after it use that size as the
    // capacity, then one byte less.
    const int size = tilo::do_compress(kind, out.data(), plain.data(), 300, 400);
    ASSERT_GT(size, 0);
    EXPECT_EQ(tilo::do_compress(kind, out.data(), plain.data(), 300, static_cast<unsigned>(size)),
              size);
    EXPECT_EQ(
        tilo::do_compress(kind, out.data(), plain.data(), 300, static_cast<unsigned>(size - 1)),
        -1);
  }
}

TEST_F(Compression, InPlaceHeaderFormChangesTheHeaderOnlyOnSuccess) {
  for (const tilo::ECompr kind : kKinds) {
    const std::vector<char> plain(1000, 'a');
    tilo::DataHeader header{3, 1000};
    // This form reads the payload length from the header and returns the body alone, so the new
    // header length equals the size of the returned buffer.
    const tilo::buffer body = tilo::compress(kind, header, plain.data());
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(header.type, 3u | tilo::DataHeader::kCompressedBit);
    EXPECT_EQ(header.length, body.size());

    const std::vector<char> noise = randomBytes(1000, 9);
    // On failure the caller still needs the old header to send the plain payload, so type and
    // length must both survive.
    tilo::DataHeader untouched{3, 1000};
    EXPECT_TRUE(tilo::compress(kind, untouched, noise.data()).empty());
    EXPECT_EQ(untouched.type, 3u);
    EXPECT_EQ(untouched.length, 1000u);
  }
}

TEST_F(Compression, OutputGrowsByDoublingAndCountsEachDoubling) {
  // 40000 bytes from a small body: the output starts at twice the body and
  // doubles until it fits.
  for (const tilo::ECompr kind : kKinds) {
    const std::vector<char> plain(40000, 'z');
    const tilo::DataHeader header{0, 40000};
    const tilo::buffer body = bodyOf(tilo::compress(kind, &header, plain.data(), 40000));
    // Repeats the growth rule to predict the count. A body of 200 bytes would start at 400 and
    // need 7 doublings to reach 51200, the first size that holds 40000.
    std::size_t size = 2 * body.size();
    unsigned doublings = 0;
    while (size < 40000) {
      size *= 2;
      ++doublings;
    }
    // Starting at 5 shows that uncompress adds to the caller's counter and does not reset it.
    unsigned retries = 5;
    const tilo::buffer back = tilo::uncompress(kind, body, 0, retries);
    EXPECT_EQ(back.size(), 40000u);
    EXPECT_EQ(retries, 5 + doublings) << kind;

    retries = 0;
    EXPECT_EQ(tilo::uncompress(kind, body, 40000, retries).size(), 40000u);
    EXPECT_EQ(retries, 0u) << "a large enough hint needs no doubling";
  }
}

TEST_F(Compression, CorruptDataAndUnknownKindsGiveNothing) {
  tilo::buffer garbage = tilo::alloc_buffer_data();
  garbage.assign("\xF0\xFF\xFF\xFF\xFF\x01\x02\x03\x04\x05", 10);
  unsigned retries = 0;
  EXPECT_TRUE(tilo::uncompress(tilo::kComprLz4, garbage, 0, retries).empty());
  // LZ4 garbage uses up all the retries before it is given up, yet leaves a single line in the
  // log.
  EXPECT_EQ(retries, 16u) << "17 attempts";
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "1|tilousb|lz4_uncompress: lz4 error");

  log.Clear();
  EXPECT_TRUE(tilo::uncompress(tilo::kComprZlib, garbage, 0, retries).empty());
  // Either message will do, since the test does not depend on which one zlib gives for these
  // bytes.
  EXPECT_TRUE(log.Contains("1|tilousb|incorrect header check") ||
              log.Contains("1|tilousb|data error"));

  // Neither value names a compression method, so both must be refused by number in the log before
  // any decoding.
  for (const int kind : {0, 3}) {
    log.Clear();
    EXPECT_TRUE(tilo::uncompress(static_cast<tilo::ECompr>(kind), garbage, 0, retries).empty());
    EXPECT_TRUE(log.Contains("1|tilousb|uncompress: bad uncompression algorithm #" +
                             std::to_string(kind)));
  }
  log.Clear();
  std::vector<char> out(10);
  EXPECT_EQ(tilo::do_compress(static_cast<tilo::ECompr>(3), out.data(), "abc", 3, 10), -1);
  EXPECT_TRUE(log.Contains("1|tilousb|do_compress: bad compression algorithm #3"));
}

TEST_F(Compression, BombIsRefused) {
  // Zeros one byte past the ceiling make a small body for either kind; it is
  // refused instead of inflated.
  const std::size_t n = tilo::kMaxUncompressedSize + 1;
  const std::vector<char> zeros(n, 0);
  for (const tilo::ECompr kind : kKinds) {
    // Room for the full plain size, so do_compress cannot fail for lack of space and the refusal
    // can come from uncompress alone.
    std::vector<char> out(n);
    const int size =
        tilo::do_compress(kind, out.data(), zeros.data(), static_cast<unsigned>(n), n);
    ASSERT_GT(size, 0);
    tilo::buffer body = tilo::alloc_buffer_data();
    body.assign(out.data(), static_cast<std::size_t>(size));
    log.Clear();
    unsigned retries = 0;
    EXPECT_TRUE(tilo::uncompress(kind, body, 0, retries).empty()) << kind;
    EXPECT_FALSE(log.Lines().empty());
  }
}

TEST_F(Compression, ZlibOutputIsThatOfTheOneShotCallPacketAfterPacketAndOnEveryThread) {
  // The stream is kept per thread and reset between packets: no state may
  // carry over from one packet to the next.
  std::vector<std::vector<char>> payloads;
  // A short payload follows a longer one and the first size returns at the end, so leftovers from
  // a neighbour would change the output.
  for (const std::size_t n : {4096u, 300u, 65536u, 4096u}) {
    std::vector<char> p(n);
    // Adding the payload's index makes the two 4096-byte payloads differ in content.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>((i / 7) % 13 + payloads.size());
    payloads.push_back(std::move(p));
  }
  auto check = [&] {
    for (const auto& p : payloads) {
      uLongf expectedSize = compressBound(p.size());
      std::vector<Bytef> expected(expectedSize);
      // The reference comes from zlib's own one-shot call; equal length and bytes show that the
      // reused stream behaves like a new one.
      ASSERT_EQ(::compress(expected.data(), &expectedSize, reinterpret_cast<const Bytef*>(p.data()),
                           p.size()),
                Z_OK);
      std::vector<char> out(p.size());
      const int n = tilo::do_compress(tilo::kComprZlib, out.data(), p.data(),
                                      static_cast<unsigned>(p.size()),
                                      static_cast<unsigned>(out.size()));
      ASSERT_EQ(n, static_cast<int>(expectedSize));
      EXPECT_EQ(std::memcmp(out.data(), expected.data(), expectedSize), 0);
      tilo::buffer body = tilo::alloc_buffer_data();
      body.assign(out.data(), static_cast<std::size_t>(n));
      unsigned retries = 0;
      // A hint of 16 is too small even for the 300-byte payload, so decoding has to continue into
      // a grown output each time.
      const tilo::buffer back = tilo::uncompress(tilo::kComprZlib, body, 16, retries);
      ASSERT_EQ(back.size(), p.size());
      EXPECT_EQ(std::memcmp(back.data(), p.data(), p.size()), 0);
      EXPECT_GT(retries, 0u) << "a small hint makes the output grow";
    }
  };
  check();
  // A new thread starts with a stream of its own, after the main thread's has already been used.
  std::thread other(check);
  other.join();
  // A truncated stream is refused, and the next packet still decodes.
  std::vector<char> out(4096);
  const int n = tilo::do_compress(tilo::kComprZlib, out.data(), payloads[0].data(), 4096, 4096);
  ASSERT_GT(n, 10);
  tilo::buffer cut = tilo::alloc_buffer_data();
  // Removes the four-byte Adler-32 checksum that ends a zlib stream and one byte of the data
  // before it. The hint of 4096 below is large enough, so the refusal is not about space.
  cut.assign(out.data(), static_cast<std::size_t>(n) - 5);
  unsigned retries = 0;
  log.Clear();
  EXPECT_TRUE(tilo::uncompress(tilo::kComprZlib, cut, 4096, retries).empty());
  EXPECT_FALSE(log.Lines().empty());
  // Runs on the thread whose stream has just failed, to show that the error does not affect later
  // packets.
  check();
}

TEST(Rc4, PublishedTestVectors) {
  // RFC 6229 keystreams (the plaintext is all zero bytes).
  const struct {
    std::vector<unsigned char> key;
    std::size_t offset;
    const char* keystream;
  } cases[] = {
      {{1, 2, 3, 4, 5}, 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {{1, 2, 3, 4, 5}, 16, "6982944f18fc82d589c403a47a0d0919"},
      {{1, 2, 3, 4, 5}, 1536, "d8729db41882259bee4f825325f5a130"},
      {{1, 2, 3, 4, 5}, 4096, "ff25b58995996707e51fbdf08b34d875"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0,
       "9ac7cc9a609d1ef7b2932899cde41b97"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 4096,
       "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const auto& c : cases) {
    unsigned char state[kRc4StateSize];
    rc4_init(state, c.key.data(), static_cast<int>(c.key.size()));
    // Enciphering zeros leaves the bare keystream, since RC4 combines data and keystream by
    // exclusive or. The buffer reaches from position 0 to 16 bytes past the offset because the
    // stream cannot skip ahead.
    std::vector<char> data(c.offset + 16, 0);
    // In place, in two uneven pieces: the state carries across calls.
    rc4_crypt(state, data.data(), data.data(), 7);
    rc4_crypt(state, data.data() + 7, data.data() + 7, static_cast<int>(data.size() - 7));
    std::string hex;
    for (std::size_t i = c.offset; i < c.offset + 16; ++i) {
      char two[3];
      // The cast keeps a negative char from being widened to eight hex digits, which would not fit
      // in the three-byte array.
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(data[i]));
      hex += two;
    }
    EXPECT_EQ(hex, c.keystream) << c.key.size() << "-byte key at " << c.offset;
  }
  // Deciphering with a fresh schedule gives the text back; length 0 is a no-op.
  const unsigned char key[] = "Secret";
  unsigned char state[kRc4StateSize];
  rc4_init(state, key, 6);
  char text[] = "Attack at dawn";
  rc4_crypt(state, text, text, 14);
  EXPECT_EQ(std::string(text, 14), std::string("\x45\xA0\x1F\x64\x5F\xC3\x5B\x38\x35\x52\x54\x4B\x9B\xF5", 14));
  // The first pass moved the state on by 14 bytes, so deciphering needs a new schedule from the
  // same key.
  rc4_init(state, key, 6);
  // Lengths of 0 and -1 must leave the state alone too: a single step would shift the keystream
  // and spoil the text below.
  rc4_crypt(state, text, text, 0);
  rc4_crypt(state, text, text, -1);
  rc4_crypt(state, text, text, 14);
  EXPECT_EQ(std::string(text, 14), "Attack at dawn");
}
