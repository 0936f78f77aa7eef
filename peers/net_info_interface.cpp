/*
 * Defines the order that decides which interface records count as the same one in the Interfaces
 * set. Records are compared by mac and then by their addresses, with AddressLess used for each
 * address.
 */
#include "peers/net_info_interface.h"

#include <algorithm>

namespace corvane::Net::Info {

bool AddressLess::operator()(const boost::asio::ip::address& a,
                             const boost::asio::ip::address& b) const {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
  const auto a6 = a.to_v6();
  const auto b6 = b.to_v6();
  const auto ab = a6.to_bytes();
  const auto bb = b6.to_bytes();
  if (ab != bb) return ab < bb;
  // Reached only for equal bytes: fe80::1 with scope 2 sorts before fe80::1 with scope 3.
  return a6.scope_id() < b6.scope_id();
}

bool Interface::operator<(const Interface& other) const {
  if (mac != other.mac) return mac < other.mac;
  return std::lexicographical_compare(addresses.begin(), addresses.end(),
                                      other.addresses.begin(), other.addresses.end(),
                                      AddressLess{});
}

// Addresses are equal when neither sorts before the other, which keeps this in step with
// operator<.
bool Interface::operator==(const Interface& other) const {
  return mac == other.mac && addresses.size() == other.addresses.size() &&
         std::equal(addresses.begin(), addresses.end(), other.addresses.begin(),
                    [](const auto& a, const auto& b) {
                      return !AddressLess{}(a, b) && !AddressLess{}(b, a);
                    });
}

}  // namespace corvane::Net::Info
