/*
 * Keeps one certificate request and its private key per user in a process-wide map, with a mutex
 * held for the whole of each call. Request makes the pair or reuses the kept one, Key reads the
 * private half, and Consume removes the pair once it has served.
 */
#include "service/prelogin_keys.h"

#include <map>
#include <mutex>

#include "net/ssl_identity.h"

namespace corvane::Control {

namespace {

struct Pair {
  std::string request;
  std::string key;
};

struct Store {
  std::mutex mutex;
  std::map<std::string, Pair> pairs;
};

Store& GetStore() {
  static Store* store = new Store();  // outlives detached connection threads
  return *store;
}

}  // namespace

std::string PreloginKeys::Request(const std::string& user, const std::string& hid) {
  Store& store = GetStore();
  // Held while a key is made, so that clients of one user share one pair.
  std::lock_guard<std::mutex> lock(store.mutex);
  Pair& pair = store.pairs[user];
  if (pair.request.empty() || pair.key.empty()) {
    pair = Pair();
    SSL::GenerateCSR(2048, hid, "_", pair.request, pair.key);
  }
  if (pair.request.empty() || pair.key.empty()) {
    // The lookup above has already inserted an entry, so a failed attempt takes it out again and
    // the next Request starts afresh.
    store.pairs.erase(user);
    return {};
  }
  return pair.request;
}

std::string PreloginKeys::Key(const std::string& user) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  auto found = store.pairs.find(user);
  return found == store.pairs.end() ? std::string() : found->second.key;
}

void PreloginKeys::Consume(const std::string& user, const std::string& key) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  auto found = store.pairs.find(user);
  // Comparing the key keeps a newer pair in place when the caller used an older one.
  if (found != store.pairs.end() && found->second.key == key) store.pairs.erase(found);
}

}  // namespace corvane::Control
