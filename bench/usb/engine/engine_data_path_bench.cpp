// The engine's packet layer measured beside the least the same work can
// cost, both in this run:
// - a request record built as the attaching side builds it (OUT data copied
//   in as the controller's fetch does, behind room for the packet, which is
//   written around it), then read back as the receiving side reads it,
//   beside copying the payload twice with memcpy;
// - zlib and LZ4 packet round trips beside the libraries' own one-shot calls
//   on a reused stream and preallocated buffers.
// Heap allocations per operation are counted in this program.
//
//   usb_engine_data_path_bench [seconds per case, default 0.2] [largest size]
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench/usb/engine/heap_counter.h"
#include "core/logging.h"
#include "usb/engine/client/client_urbs.h"
#include "usb/engine/core/compression.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/wunp.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
void keep(T&& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

struct Figure {
  double ns = 0;            // per operation, best batch
  double allocations = 0;   // per operation
};

// The best of several batches: under a busy machine the fastest batch is the
// one least disturbed.
Figure measure(const std::function<void()>& op, double budget) {
  op();  // warm caches and pools
  std::size_t batch = 1;
  for (;;) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) op();
    if (std::chrono::duration<double>(Clock::now() - start).count() > budget / 20 || batch > (1u << 24))
      break;
    batch *= 2;
  }
  double best = 1e300;
  const auto before = bench_heap::now();
  std::size_t ops = 0;
  const auto begin = Clock::now();
  do {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) op();
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                              static_cast<double>(batch));
    ops += batch;
  } while (std::chrono::duration<double>(Clock::now() - begin).count() < budget);
  const auto after = bench_heap::now();
  return {best, static_cast<double>(after.allocations - before.allocations) / static_cast<double>(ops)};
}

// A page-aligned buffer whose pages are all touched before any clock starts:
// a reference that lands on a fresh page or at an odd offset from its source
// measures the allocator and the cache's aliasing, not the copy.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size)
      : size_(size),
        data_(static_cast<char*>(std::aligned_alloc(kPage, (size + kPage - 1) / kPage * kPage))) {
    if (data_ == nullptr) std::abort();
    std::memset(data_, 0x5a, size_);
  }
  ~PageBuffer() { std::free(data_); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  char* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kPage = 4096;
  std::size_t size_;
  char* data_;
};

// Sensor-like data: runs of one value with occasional noise.
std::vector<char> sampleData(std::size_t n) {
  std::mt19937 gen(1);
  std::vector<char> v(n);
  int level = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 64 == 0) level = static_cast<int>(gen() % 32);
    v[i] = static_cast<char>(gen() % 16 == 0 ? static_cast<int>(gen()) : level);
  }
  return v;
}

void protocolLayer(double budget, std::size_t largest) {
  std::printf("protocol layer: bulk OUT request record written and read back, per packet\n");
  std::printf("%9s %12s %14s %7s %12s\n", "bytes", "engine ns", "2x memcpy ns", "ratio",
              "allocs/pkt");
  for (const std::size_t size : {64u, 512u, 4096u, 16384u, 65536u, 262144u, 1048576u}) {
    if (size > largest) break;
    vhci::urb::type urb;
    urb.handle = 1;
    urb.transfer = vhci::urb::bulk;
    urb.epadr = 0x01;
    // One page-aligned source for the engine and the reference alike.
    PageBuffer bytes(size);
    {
      const std::vector<char> sample = sampleData(size);
      std::memcpy(bytes.data(), sample.data(), size);
    }
    urb.buffer.assign(bytes.data(), bytes.size());
    WUNP_common header;
    header.X64 = true;
    header.MajorFunction = WUNP_common::kMajorInternalDeviceControl;
    header.setIoControlCode(0x220003);
    header.Irp = 1;
    const Figure engine = measure(
        [&] {
          // The OUT data as the controller thread fetches it (the kernel's
          // copy): behind room for the packet, which is written around it.
          urb.buffer = tilo::alloc_buffer_data(vhci::urb::kOutDataHeadroom + size);
          urb.buffer.resize_for_overwrite(vhci::urb::kOutDataHeadroom + size);
          urb.buffer.drop_front(vhci::urb::kOutDataHeadroom);
          std::memcpy(urb.buffer.data(), bytes.data(), size);
          tilo::buffer fetched = urb.buffer.take_storage();
          tilo::buffer packet =
              tilo::wrap_network_packet(fetched, header, tilo::client::kBulkUrbSize, true);
          tilo::client::writeBulkIntUrbHead(
              reinterpret_cast<std::uint8_t*>(packet.data()) + WUNP_common::kPacketOverhead, urb,
              0x1234);
          unsigned uncompressed = 0;
          packet = tilo::finish_network_packet(uncompressed, std::move(packet), tilo::kComprNone);
          auto record = tilo::read_network_record(packet.data() + tilo::DataHeader::kSize,
                                                  packet.size() - tilo::DataHeader::kSize);
          keep(record);
        },
        budget);
    PageBuffer a(size), b(size);
    const Figure reference = measure(
        [&] {
          std::memcpy(a.data(), bytes.data(), size);
          keep(a);
          std::memcpy(b.data(), a.data(), size);
          keep(b);
        },
        budget);
    std::printf("%9zu %12.0f %14.0f %7.2f %12.2f\n", size, engine.ns, reference.ns,
                engine.ns / reference.ns, engine.allocations);
  }
}

void compression(double budget, std::size_t largest) {
  std::printf("\ncompression: packet round trip (compress, uncompress)\n");
  std::printf("%-5s %8s %12s %14s %7s %12s\n", "kind", "bytes", "engine ns", "library ns", "ratio",
              "allocs/trip");
  z_stream def{};
  z_stream inf{};
  deflateInit(&def, Z_DEFAULT_COMPRESSION);
  inflateInit(&inf);
  for (const tilo::ECompr kind : {tilo::kComprZlib, tilo::kComprLz4}) {
    for (const std::size_t size : {4096u, 65536u}) {
      if (size > largest) break;
      const std::vector<char> plain = sampleData(size);
      const Figure engine = measure(
          [&] {
            tilo::DataHeader h{tilo::kIrpReply, static_cast<std::uint32_t>(size)};
            const tilo::buffer body = tilo::compress(kind, h, plain.data());
            unsigned retries = 0;
            const tilo::buffer back =
                tilo::uncompress(kind, body, static_cast<unsigned>(size), retries);
            keep(back);
          },
          budget);
      std::vector<char> packed(size), unpacked(size);
      const Figure library = measure(
          [&] {
            if (kind == tilo::kComprZlib) {
              deflateReset(&def);
              def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
              def.avail_in = static_cast<uInt>(size);
              def.next_out = reinterpret_cast<Bytef*>(packed.data());
              def.avail_out = static_cast<uInt>(size * 2 / 3);
              deflate(&def, Z_FINISH);
              inflateReset(&inf);
              inf.next_in = reinterpret_cast<Bytef*>(packed.data());
              inf.avail_in = static_cast<uInt>(def.total_out);
              inf.next_out = reinterpret_cast<Bytef*>(unpacked.data());
              inf.avail_out = static_cast<uInt>(size);
              inflate(&inf, Z_NO_FLUSH);
            } else {
              const int n = LZ4_compress_default(plain.data(), packed.data(), static_cast<int>(size),
                                                 static_cast<int>(size * 2 / 3));
              LZ4_decompress_safe(packed.data(), unpacked.data(), n, static_cast<int>(size));
            }
            keep(unpacked);
          },
          budget);
      std::printf("%-5s %8zu %12.0f %14.0f %7.2f %12.2f\n", kind == tilo::kComprZlib ? "zlib" : "lz4",
                  size, engine.ns, library.ns, engine.ns / library.ns, engine.allocations);
    }
  }
  deflateEnd(&def);
  inflateEnd(&inf);
}

}  // namespace

int main(int argc, char** argv) {
  // Also takes the smoke run's "--benchmark_min_time=<seconds>".
  const char* seconds = argc > 1 ? std::strchr(argv[1], '=') : nullptr;
  const double budget = argc > 1 ? std::atof(seconds ? seconds + 1 : argv[1]) : 0.2;
  corvane::Core::Logging::SetLevel(corvane::Core::Logging::kError, Log::kChannel);
  const std::size_t largest = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : SIZE_MAX;
  protocolLayer(budget, largest);
  compression(budget, largest);
  return 0;
}
