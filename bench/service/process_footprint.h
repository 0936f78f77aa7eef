#pragma once

// What a process holds at one moment, read from /proc (needs the right to
// read its status and descriptors, i.e. root or its owner): resident memory
// in all and its anonymous part (the heap and stacks, without the pages of
// mapped files, which a first use of some code pulls in once), open
// descriptors and threads.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::bench {

struct Footprint {
  long rss_kb = -1;  // -1: the process could not be read
  long anon_kb = -1;
  long fds = -1;
  long threads = -1;
};

inline Footprint FootprintOf(int pid) {
  Footprint footprint;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    auto field = [&](const char* name, long& out) {
      const std::string key = std::string(name) + ":";
      if (line.rfind(key, 0) == 0) out = std::atol(line.c_str() + key.size());
    };
    field("VmRSS", footprint.rss_kb);
    field("RssAnon", footprint.anon_kb);
    field("Threads", footprint.threads);
  }
  std::error_code error;
  long fds = 0;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++fds;
  if (!error) footprint.fds = fds;
  return footprint;
}

// The least-squares slope of `ys` over `xs` (0 with fewer than two points).
inline double Slope(const std::vector<double>& xs, const std::vector<double>& ys) {
  const size_t n = std::min(xs.size(), ys.size());
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += xs[i];
    my += ys[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < n; ++i) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) * (xs[i] - mx);
  }
  return sxx > 0 ? sxy / sxx : 0;
}

}  // namespace corvane::bench
