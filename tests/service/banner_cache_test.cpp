/*
 * Checks what a BannerCache holds after updates, comparing the result of Get as compact JSON text
 * or member by member. Parse turns the JSON text of the test rows into the values that Update
 * takes. An update without a true "diff" is expected to replace the whole content, one with it to
 * change single banners by id. The last test goes past kMaxBanners, where Update is expected to
 * return false.
 */
#include "service/banner_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_text.h"

namespace corvane {
namespace {

// Text that does not parse fails the test without stopping it; the caller then goes on with
// whatever ParseJson left in the value.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

TEST(BannerCacheTest, EmptyBeforeAnyBanner) {
  BannerCache cache;
  EXPECT_EQ("{}", Core::JsonCompact(cache.Get()));
}

// Each row starts from the cache {"a": valid, "b": valid} and applies one
// "x_banners".
TEST(BannerCacheTest, CompleteListsReplaceAndDiffsMerge) {
  struct Case {
    const char* name;
    const char* x_banners;
    const char* expected;
  };
  const Case cases[] = {
      {"complete replaces", R"({"banners": {"c": {"valid": true, "text": "c"}}})",
       R"({"c":{"text":"c","valid":true}})"},
      {"complete without banners empties", R"({})", R"({})"},
      {"complete with non-object banners empties", R"({"diff": false, "banners": [1]})", R"({})"},
      {"complete keeps invalid banners as sent", R"({"banners": {"c": {"valid": false}}})",
       R"({"c":{"valid":false}})"},
      {"diff adds", R"({"diff": true, "banners": {"c": {"valid": true}}})",
       R"({"a":{"text":"a","valid":true},"b":{"text":"b","valid":true},"c":{"valid":true}})"},
      {"diff replaces", R"({"diff": true, "banners": {"a": {"valid": true, "text": "A"}}})",
       R"({"a":{"text":"A","valid":true},"b":{"text":"b","valid":true}})"},
      {"diff removes on valid false", R"({"diff": true, "banners": {"a": {"valid": false}}})",
       R"({"b":{"text":"b","valid":true}})"},
      {"diff removes without valid", R"({"diff": true, "banners": {"a": {}}})",
       R"({"b":{"text":"b","valid":true}})"},
      {"diff removes on a valid that is no boolean",
       R"({"diff": true, "banners": {"a": {"valid": "yes"}}})",
       R"({"b":{"text":"b","valid":true}})"},
      {"diff removing an unknown banner", R"({"diff": true, "banners": {"z": {}}})",
       R"({"a":{"text":"a","valid":true},"b":{"text":"b","valid":true}})"},
      {"diff with non-object banners changes nothing", R"({"diff": true, "banners": "x"})",
       R"({"a":{"text":"a","valid":true},"b":{"text":"b","valid":true}})"},
      {"diff without banners changes nothing", R"({"diff": true})",
       R"({"a":{"text":"a","valid":true},"b":{"text":"b","valid":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BannerCache cache;
    cache.Update(Parse(R"({"banners": {"a": {"valid": true, "text": "a"},
                                       "b": {"valid": true, "text": "b"}}})"));
    // True is expected also from rows that change nothing, such as removing the unknown "z": the
    // result does not tell whether the content changed.
    EXPECT_TRUE(cache.Update(Parse(c.x_banners)));
    EXPECT_EQ(c.expected, Core::JsonCompact(cache.Get()));
  }
}

TEST(BannerCacheTest, KeepsNoMoreThanItsCeiling) {
  // Builds `count` valid banners numbered from `from` on. The zero-padding makes the key order of
  // a Json object the same as the number order: many(2, 1000) gives b01000 and b01001.
  auto many = [](size_t count, size_t from) {
    Json::Value banners(Json::objectValue);
    for (size_t i = from; i < from + count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "b%05zu", i);
      banners[id]["valid"] = true;
    }
    return banners;
  };
  BannerCache cache;
  Json::Value complete;
  complete["banners"] = many(BannerCache::kMaxBanners + 10, 0);
  EXPECT_FALSE(cache.Update(complete));
  Json::Value kept = cache.Get();
  EXPECT_EQ(BannerCache::kMaxBanners, kept.size());
  EXPECT_TRUE(kept.isMember("b00000"));
  // With a ceiling of 256, b00000 to b00255 fill the cache and b00256 is the first id left out.
  EXPECT_FALSE(kept.isMember("b00256"));

  // A full cache still takes replacements and removals, never new ids.
  Json::Value diff;
  diff["diff"] = true;
  diff["banners"] = many(2, 1000);
  diff["banners"]["b00000"]["valid"] = false;
  diff["banners"]["b00001"]["text"] = "new";
  diff["banners"]["b00001"]["valid"] = true;
  // Removing b00000 frees one place, but b01000 and b01001 both want in: one fits and the other
  // does not, so the result is false and the size is back at the ceiling.
  EXPECT_FALSE(cache.Update(diff));
  kept = cache.Get();
  EXPECT_EQ(BannerCache::kMaxBanners, kept.size());
  EXPECT_FALSE(kept.isMember("b00000"));
  EXPECT_EQ("new", kept["b00001"]["text"].asString());
  // Adds the two membership flags, so the test leaves open which of the new ids got the free
  // place.
  EXPECT_EQ(1u, kept.isMember("b01000") + kept.isMember("b01001"));
}

}  // namespace
}  // namespace corvane
