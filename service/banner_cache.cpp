/*
 * Keeps a bounded, mutex-guarded set of banners by id. A full list is built aside and swapped in,
 * while a list marked as a difference is merged entry by entry under the lock; readers get a copy.
 */
#include "service/banner_cache.h"

#include <string>

namespace corvane {

namespace {

// Missing keys, non-objects and values asBool cannot convert, such as strings, count as false
// instead of throwing.
bool Flag(const Json::Value& object, const char* key) {
  if (!object.isObject()) return false;
  const Json::Value* value = object.find(key, key + std::char_traits<char>::length(key));
  return value && value->isConvertibleTo(Json::booleanValue) && value->asBool();
}

}  // namespace

bool BannerCache::Update(const Json::Value& x_banners) {
  static const Json::Value none;
  const char* const key = "banners";
  const Json::Value* found = x_banners.isObject()
                                 ? x_banners.find(key, key + std::char_traits<char>::length(key))
                                 : nullptr;
  const Json::Value& banners = found ? *found : none;
  if (Flag(x_banners, "diff")) return banners.isObject() ? PartialUpdate(banners) : true;

  Json::Value replacement(Json::objectValue);
  bool complete = true;
  if (banners.isObject()) {
    for (auto it = banners.begin(); it != banners.end(); ++it) {
      if (replacement.size() >= kMaxBanners) {
        complete = false;
        break;
      }
      replacement[it.name()] = *it;
    }
  }
  // Locked only for the swap, so readers see the old list or the new one, never a mixture.
  std::lock_guard<std::mutex> lock(mutex_);
  banners_.swap(replacement);
  return complete;
}

bool BannerCache::PartialUpdate(const Json::Value& banners) {
  if (!banners.isObject()) return true;
  bool complete = true;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = banners.begin(); it != banners.end(); ++it) {
    const std::string id = it.name();
    // Removal works even at the ceiling. Replacing a known id does too, as the cache does not
    // grow; only new ids are refused there.
    if (!Flag(*it, "valid")) {
      banners_.removeMember(id);
    } else if (banners_.isMember(id) || banners_.size() < kMaxBanners) {
      banners_[id] = *it;
    } else {
      complete = false;
    }
  }
  return complete;
}

Json::Value BannerCache::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return banners_;
}

}  // namespace corvane
