/*
 * Finds out once per local address how it appears from outside and answers later requests from a
 * process-wide cache. One mutex covers lookup and probing, so a request for any address waits
 * while another is being probed.
 */
#include "peers/local_interface_state.h"

#include <map>
#include <mutex>

#include "core/logging.h"
#include "peers/natt_tools.h"

namespace corvane::Net::NATT {

const InterfaceState& LocalInterfaceState(const boost::asio::ip::address_v4& local) {
  // Never freed: references handed out stay valid for the life of the process.
  static auto* cache = new std::map<boost::asio::ip::address_v4, InterfaceState>;
  static std::mutex mutex;
  auto log = CV_LOGGER(0);
  std::lock_guard<std::mutex> lock(mutex);
  if (auto found = cache->find(local); found != cache->end()) return found->second;
  // Inserted before the first probe, so a failure is cached too: after three unanswered probes
  // later callers get the default values without a new attempt. Later insertions into a std::map
  // do not move this entry.
  InterfaceState& entry = (*cache)[local];
  const std::string local_text = local.to_string();
  log.Debug("Probing UDP NAT-T compat from local '%s'", local_text.c_str());
  for (int probe = 1; probe <= 3; ++probe) {
    log.Debug("Performing UDP NAT-Traversal probe #%d", probe);
    if (!Tools::PollEIPD(local, entry.external_address, entry.natt_possible)) {
      log.Warning("UDP NAT-T probing server is unavailable");
      // An unanswered probe uses up one of the three tries, as does a reply that rules traversal
      // out.
      continue;
    }
    entry.publicly_visible = entry.external_address == local;
    if (entry.natt_possible) {
      const std::string external = entry.external_address.to_string();
      if (entry.publicly_visible)
        log.Debug("UDP NAT-Traversal: probably we have externally visible ip '%s'",
                  external.c_str());
      else
        log.Debug("UDP NAT-Traversal from local '%s' is possible, external ip is '%s'",
                  local_text.c_str(), external.c_str());
      break;
    }
    log.Warning("UDP NAT-Traversal from local '%s' is impossible", local_text.c_str());
  }
  return entry;
}

}  // namespace corvane::Net::NATT
