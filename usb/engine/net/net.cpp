/*
 * Keeps one process-wide table from device id to transport pointer, with each access under its
 * mutex. A transport enters through Store, is found through Get and leaves through Remove; the
 * table never owns or deletes it.
 */
#include "usb/engine/net/net.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
  std::mutex mutex;
  std::map<unsigned, Net*> transports;
};

// Set up before main; never destroyed, so transports that go during exit
// still find it.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}
// Its initialiser runs registry() during static initialisation; nothing reads the variable, hence
// maybe_unused.
[[maybe_unused]] Registry& g_registry_setup = registry();

}  // namespace

Net::~Net() = default;

Net* Net::Get(unsigned deviceId) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.transports.find(deviceId);
  return it == r.transports.end() ? nullptr : it->second;
}

void Net::Store(unsigned deviceId, Net* net) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.transports[deviceId] = net;
}

void Net::Remove(unsigned deviceId, Net* net) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.transports.find(deviceId);
  if (it != r.transports.end() && it->second == net) r.transports.erase(it);
}
