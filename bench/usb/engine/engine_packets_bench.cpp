// Throughput of packet compression (compress then decompress, per kind and
// size), of IRP record encoding and decoding, and of the buffer cache.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "usb/engine/core/compression.h"
#include "usb/engine/core/wunp.h"

namespace {

// Sensor-like data: runs of one value with occasional noise.
std::vector<char> sampleData(std::size_t n) {
  // The seed is fixed, so every run compresses the same bytes and ratios can be compared between
  // runs.
  std::mt19937 gen(1);
  std::vector<char> v(n);
  int level = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A new level from 0 to 31 is drawn every 64 bytes, so 4096 bytes hold 64 runs.
    if (i % 64 == 0) level = static_cast<int>(gen() % 32);
    // About one byte in 16 becomes noise, the low byte of a second draw that is made only in that
    // case.
    v[i] = static_cast<char>(gen() % 16 == 0 ? static_cast<int>(gen()) : level);
  }
  return v;
}

void BM_CompressRoundTrip(benchmark::State& state) {
  const auto kind = static_cast<tilo::ECompr>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const std::vector<char> plain = sampleData(n);
  const tilo::DataHeader header{tilo::kIrpReply, static_cast<std::uint32_t>(n)};
  std::size_t compressed = 0;
  for (auto _ : state) {
    const tilo::buffer packet = tilo::compress(kind, &header, plain.data(), static_cast<unsigned>(n));
    // An empty packet ends the benchmark with an error; the break is needed because SkipWithError
    // does not leave the loop itself.
    if (packet.empty()) {
      state.SkipWithError("data did not compress");
      break;
    }
    tilo::buffer body = tilo::alloc_buffer_data();
    // The first 8 bytes of the packet are left out, so uncompress gets the body alone and the
    // ratio below does not count them.
    body.assign(packet.data() + 8, packet.size() - 8);
    unsigned retries = 0;
    const tilo::buffer back = tilo::uncompress(kind, body, static_cast<unsigned>(n), retries);
    benchmark::DoNotOptimize(back.data());
    compressed = body.size();
  }
  // Plain bytes count once per round trip, although each is both compressed and decompressed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  // Body size over plain size, so lower is better: 1024 bytes left of 4096 give 0.25.
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(n);
}
BENCHMARK(BM_CompressRoundTrip)
    ->ArgNames({"kind", "bytes"})
    ->ArgsProduct({{1, 2}, {4096, 65536, 1048576}});

void BM_RecordEncode(benchmark::State& state) {
  WUNP_common record;
  record.X64 = true;
  record.Irp = 42;
  record.MajorFunction = 15;
  record.Data = tilo::alloc_buffer_data();
  // The payload is sized once, before the loop, so its allocation stays out of the timing.
  record.Data.resize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    unsigned uncompressed = 0;
    const tilo::buffer packet =
        tilo::make_network_packet(uncompressed, record, tilo::kComprNone, true);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEncode)->Arg(128)->Arg(4096);

void BM_RecordDecode(benchmark::State& state) {
  WUNP_common record;
  record.Data = tilo::alloc_buffer_data();
  record.Data.resize(static_cast<std::size_t>(state.range(0)));
  unsigned uncompressed = 0;
  // Encoded once up front, so that the loop times decoding alone.
  const tilo::buffer packet = tilo::make_network_packet(uncompressed, record, tilo::kComprNone, true);
  for (auto _ : state) {
    auto r = tilo::read_network_record(packet.data() + 8, packet.size() - 8);
    benchmark::DoNotOptimize(r.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDecode)->Arg(128)->Arg(4096);

// A request-sized buffer taken from the cache, filled and given back, against
// the same from the general heap.
void BM_BufferCached(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    tilo::buffer b = tilo::alloc_buffer_data();
    b.resize(n);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferCached)->Arg(128)->Arg(65536)->ThreadRange(1, 8);

void BM_BufferHeap(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Two allocations per pass, one for the control block with the vector and one for its bytes,
    // which the constructor also zeroes.
    auto v = std::make_shared<std::vector<char>>(n);
    benchmark::DoNotOptimize(v->data());
  }
  state.SetItemsProcessed(state.iterations());
}
// Same sizes and thread counts (1, 2, 4, 8) as BM_BufferCached, so the results pair up.
BENCHMARK(BM_BufferHeap)->Arg(128)->Arg(65536)->ThreadRange(1, 8);

}  // namespace
