/*
 * Checks the table of invites kept per device id and email: listing sorted by email, replacing,
 * forgetting, and a limit that counts all devices together.
 */
#include "service/device_invites.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_text.h"
#include "service/server_list_limits.h"

namespace corvane {
namespace {

TEST(DeviceInvitesTest, ListsByEmailAndForgetsEmptyDevices) {
  DeviceInvites invites;
  EXPECT_EQ("[]", Core::JsonCompact(invites.List("USB/A")));
  invites.Set("USB/A", "b@x", "i2", "created");
  invites.Set("USB/A", "a@x", "i1", "accepted");
  invites.Set("USB/A", "a@x", "i3", "created");  // replaces
  EXPECT_EQ(
      R"([{"invid":"i3","st":"created","to":"a@x"},{"invid":"i2","st":"created","to":"b@x"}])",
      Core::JsonCompact(invites.List("USB/A")));
  invites.Remove("USB/A", "a@x");
  invites.Remove("USB/A", "z@x");  // unknown: nothing
  invites.Remove("USB/B", "a@x");
  EXPECT_TRUE(invites.Has("USB/A", "b@x"));
  EXPECT_FALSE(invites.Has("USB/A", "a@x"));
  invites.Remove("USB/A", "b@x");
  EXPECT_EQ("[]", Core::JsonCompact(invites.List("USB/A")));
}

TEST(DeviceInvitesTest, HoldsNoMoreThanOneListMayCarry) {
  DeviceInvites invites;
  // Spreads distinct emails over seven devices, so the refusal of an eighth device below shows
  // that the limit is on the total, not per device.
  for (size_t i = 0; i < ServerListLimits::kInvites; ++i)
    ASSERT_TRUE(invites.Set("USB/" + std::to_string(i % 7), std::to_string(i), "i", "created"));
  EXPECT_FALSE(invites.Set("USB/new", "e", "i", "created"));
  EXPECT_FALSE(invites.Has("USB/new", "e"));
  // A known invite still changes, and a removal makes room.
  EXPECT_TRUE(invites.Set("USB/0", "0", "i9", "accepted"));
  invites.Remove("USB/0", "0");
  EXPECT_TRUE(invites.Set("USB/new", "e", "i", "created"));
  invites.Clear();
  // The table was full again after the previous Set, so this success shows that Clear frees the
  // count along with the entries.
  EXPECT_TRUE(invites.Set("USB/x", "e", "i", "created"));
}

}  // namespace
}  // namespace corvane
