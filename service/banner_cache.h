#pragma once

// The banners the central server wants the control clients to show, keyed by
// banner id, kept by the session for clients that attach later.

#include <json/value.h>

#include <cstddef>
#include <mutex>

#include "service/server_list_limits.h"

namespace corvane {

class BannerCache {
 public:
  BannerCache() = default;
  BannerCache(const BannerCache&) = delete;
  BannerCache& operator=(const BannerCache&) = delete;

  // A complete list replaces the cache ("banners" missing or not an object
  // empties it); with "diff" true the list is merged by PartialUpdate. False
  // when some banners were left out over the cache's ceiling.
  bool Update(const Json::Value& x_banners);
  // A banner whose "valid" is true is added or replaced; any other is
  // removed. False when some were left out over the ceiling.
  bool PartialUpdate(const Json::Value& banners);
  // A copy of the cache.
  Json::Value Get() const;

  // Banners kept at most; the server's later ones are ignored.
  static constexpr size_t kMaxBanners = ServerListLimits::kBanners;

 private:
  mutable std::mutex mutex_;
  Json::Value banners_{Json::objectValue};
};

}  // namespace corvane
