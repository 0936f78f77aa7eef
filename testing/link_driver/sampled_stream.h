#pragma once

// A seeded byte stream for timing a link without drawing or hashing bytes
// while the clock runs: the sender cycles through a few pieces drawn before
// it starts; the receiver copies a small sample of each piece it gets and
// checks every sample against the same pieces once the clock has stopped.
// A sample per piece at a moving offset catches lost, repeated, reordered or
// altered pieces; it is not a full check of every byte (the hashed mode is).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace corvane::testing {

// The pieces of the stream of one seed: drawn once, as that takes longer
// than sending them.
class SeededPieces {
 public:
  static constexpr size_t kPieces = 8;

  // `piece`: the size each send and each receive takes (the stream's pieces
  // start at multiples of it).
  SeededPieces(uint32_t seed, size_t piece) : piece_(piece), pool_(kPieces * piece) {
    std::mt19937 generator(seed);
    for (size_t i = 0; i < pool_.size(); i += 4) {
      const uint32_t word = generator();
      for (size_t j = 0; j < 4 && i + j < pool_.size(); ++j)
        pool_[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  }

  size_t PieceSize() const { return piece_; }
  // The bytes of the stream's piece `index`.
  const uint8_t* Piece(uint64_t index) const { return pool_.data() + (index % kPieces) * piece_; }

 private:
  size_t piece_;
  std::vector<uint8_t> pool_;
};

// What a receiver of such a stream keeps and checks.
class SampledStream {
 public:
  static constexpr size_t kSample = 64;

  explicit SampledStream(const SeededPieces& pieces)
      : pieces_(pieces), piece_(pieces.PieceSize()) {}

  // Room for the samples of `bytes`, so that keeping them allocates nothing.
  void Expect(uint64_t bytes) { samples_.reserve((bytes + piece_ - 1) / piece_); }

  // Keeps a sample of the `length` bytes that arrived at stream offset
  // `offset` (a multiple of the piece size).
  void Keep(uint64_t offset, const uint8_t* data, size_t length) {
    Sample sample;
    sample.offset = offset + Where(offset / piece_, length);
    sample.size = std::min(kSample, length);
    std::memcpy(sample.bytes, data + (sample.offset - offset), sample.size);
    samples_.push_back(sample);
  }

  // True when every sample matches the stream and they cover `bytes` in
  // order; for after the clock stops.
  bool Verify(uint64_t bytes) const {
    uint64_t offset = 0;
    for (const Sample& sample : samples_) {
      const uint64_t index = offset / piece_;
      const size_t length = static_cast<size_t>(std::min<uint64_t>(piece_, bytes - offset));
      if (offset >= bytes || sample.offset != offset + Where(index, length) ||
          std::memcmp(sample.bytes, pieces_.Piece(index) + (sample.offset - offset),
                      sample.size) != 0)
        return false;
      offset += length;
    }
    return offset == bytes;
  }

 private:
  struct Sample {
    uint64_t offset = 0;
    size_t size = 0;
    uint8_t bytes[kSample];
  };
  // Where in a piece of `length` bytes its sample starts: moving from piece
  // to piece, so that together they cover the pool.
  static size_t Where(uint64_t index, size_t length) {
    return length > kSample ? static_cast<size_t>(index * 7919 % (length - kSample)) : 0;
  }

  const SeededPieces& pieces_;
  size_t piece_;
  std::vector<Sample> samples_;
};

}  // namespace corvane::testing
