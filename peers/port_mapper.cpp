/*
 * Keeps port mappings for registered clients on managed gateways, through UPnP or NAT-PMP, from
 * one detached thread. AddGateway probes a router and AddPortMapperClient registers a port; both
 * then call LaunchWorker, which starts the thread once there is a client and a managed gateway.
 * The worker makes or renews the mappings that are due, passes clients their external endpoints
 * through their callbacks when something changed, and sleeps until the next due time or a signal.
 * It ends when it wakes and finds no client left. All of this works on one shared State.
 */
#include "peers/port_mapper.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/semaphore.h"
#include "core/tools.h"
#include "peers/mappings_text.h"
#include "peers/natpmp_gateway.h"
#include "peers/natt_clock.h"
#include "peers/port_mapper_testing.h"
#include "peers/ssdp.h"
#include "peers/upnp_igd.h"

namespace corvane::Net::NATT {

using boost::asio::ip::address_v4;

namespace {

constexpr uint32_t kLease = 3600;
constexpr time_t kFirstBackoff = 60;
constexpr time_t kLongestBackoff = 3600;
// A grant without lease is asked again after this long.
constexpr time_t kPermanentRenewal = 3600;
constexpr int kAddAttempts = 4;

// One router reached from two local addresses gives two keys, and so two gateways with their own
// mappings. Client mappings use the same key, which links a mapping to its gateway.
struct Key {
  uint32_t local = 0;
  uint32_t gateway = 0;
  bool operator<(const Key& other) const {
    return local != other.local ? local < other.local : gateway < other.gateway;
  }
};

// At most one of upnp and natpmp is set, and ext_ip is filled only together with it, so they mean
// something only when managed is true.
struct Gateway {
  address_v4 local_ip;
  address_v4 gw_ip;
  address_v4 ext_ip;
  bool managed = false;
  bool warn_on_failure = false;
  std::unique_ptr<UPnP::Igd> upnp;
  std::unique_ptr<NatPmpGateway> natpmp;
};

// A default record means not granted and due now. A failed renewal sets retry_at and backoff but
// keeps granted, so a lease still running goes on counting.
struct Mapping {
  uint16_t ext_port = 0;
  time_t expire_at = 0;  // 0: new, or granted without lease
  bool granted = false;
  time_t renew_at = 0;   // grants without lease: when to ask again
  time_t retry_at = 0;   // after a failure: not before this
  time_t backoff = 0;
};

struct Client {
  ClientCallback callback;
  uint16_t port = 0;
  std::map<Key, Mapping> mappings;
  bool notify = true;
  bool had_endpoints = false;
};

// client_lock guards clients and running, gateway_lock guards gateways. Code that holds both takes
// client_lock first; the reverse order could deadlock with the worker. launch_lock is taken before
// either.
struct State {
  std::mutex gateway_lock;
  std::map<Key, Gateway> gateways;
  std::mutex client_lock;
  std::map<int, Client> clients;
  bool running = false;
  std::mutex launch_lock;
  Core::Semaphore launched;
  Core::Semaphore wake;
  std::atomic<int> counter{1};
};

State& S() {
  // Never deleted, so the detached worker can still use it while static objects are destroyed at
  // exit.
  static State* state = new State;  // lives until the process ends
  return *state;
}

Key KeyOf(const address_v4& local, const address_v4& gateway) {
  return Key{local.to_uint(), gateway.to_uint()};
}

std::string Text(uint32_t address) { return address_v4(address).to_string(); }

// gw is written only after each step has succeeded, so a failure here leaves it unchanged for
// ProbeNatPmp.
bool ProbeUPnP(Gateway& gw) {
  const std::string gateway = gw.gw_ip.to_string();
  CV_LOGGER(0).Debug("Probing UPnP of '%s'...", gateway.c_str());
  SSDP::Service service;
  if (!SSDP::ResolveService(SSDP::Types::IGD, gateway, 1900, service, 1)) {
    CV_LOGGER(0).Warning("Device '%s' did not respond to M-SEARCH request", gateway.c_str());
    return false;
  }
  auto igd = std::make_unique<UPnP::Igd>();
  std::string error;
  if (!igd->Load(gw.gw_ip, service.location, error)) {
    CV_LOGGER(0).Error("Failed to get descriptor from UPnP device '%s' at URL: '%s' (%s)",
                       gateway.c_str(), service.location.c_str(), error.c_str());
    return false;
  }
  std::string status;
  int rc = igd->GetStatusInfo(status);
  if (rc != 0) {
    CV_LOGGER(0).Error("Unable to get status of device '%s' (URL: '%s'): %s", gateway.c_str(),
                       service.location.c_str(), UPnP::ErrorText(rc));
    return false;
  }
  if (status != "Connected") {
    CV_LOGGER(0).Error("Device '%s' (URL: '%s') is not in Connected state: %s", gateway.c_str(),
                       service.location.c_str(), status.c_str());
    return false;
  }
  std::string external;
  rc = igd->GetExternalIPAddress(external);
  if (rc != 0) {
    CV_LOGGER(0).Error("Unable to resolve external IP address of '%s' (URL: '%s'): %s",
                       gateway.c_str(), service.location.c_str(), UPnP::ErrorText(rc));
    return false;
  }
  boost::system::error_code parse_error;
  const address_v4 ext = boost::asio::ip::make_address_v4(external, parse_error);
  if (parse_error || ext.to_string() != external) {
    CV_LOGGER(0).Warning("Device '%s' (URL: '%s') gave an external address that is not IPv4: '%s'",
                         gateway.c_str(), service.location.c_str(), external.c_str());
    return false;
  }
  gw.ext_ip = ext;
  gw.upnp = std::move(igd);
  CV_LOGGER(0).Debug("UPnP device at '%s' responded to external IP address request: %s",
                     gateway.c_str(), external.c_str());
  return true;
}

bool ProbeNatPmp(Gateway& gw) {
  const std::string gateway = gw.gw_ip.to_string();
  CV_LOGGER(0).Debug("Probing NAT-PMP of '%s'...", gateway.c_str());
  auto natpmp = std::make_unique<NatPmpGateway>();
  int rc = natpmp->Init(gw.gw_ip);
  if (rc != 0) {
    CV_LOGGER(0).Error("initnatpmp() failed: %d", rc);
    return false;
  }
  rc = natpmp->SendPublicAddressRequest();
  if (rc != 2) {
    CV_LOGGER(0).Error("sendpublicaddressrequest() failed: %d", rc);
    return false;
  }
  bool answered = false;
  address_v4 external;
  rc = natpmp->ReadPublicAddress(answered, external);
  if (!answered) {
    CV_LOGGER(0).Warning("Gateway '%s' is not responding to NAT-PNP requests", gateway.c_str());
    return false;
  }
  if (rc != 0) {
    CV_LOGGER(0).Warning("Gateway '%s' failed on NAT-PMP public address request with: %d (%s)",
                         gateway.c_str(), rc, NatPmpGateway::ErrorText(rc));
    return false;
  }
  gw.ext_ip = external;
  gw.natpmp = std::move(natpmp);
  CV_LOGGER(0).Debug("Gateway '%s' responded to NAT-PMP public address request: %s",
                     gateway.c_str(), external.to_string().c_str());
  return true;
}

}  // namespace

bool ProbeManagement(Gateway& gw) {
  // NAT-PMP is tried only when UPnP fails, so one protocol at most is kept.
  gw.managed = ProbeUPnP(gw) || ProbeNatPmp(gw);
  // Arms one warning per successful probe; DoWork disarms it at the first failure.
  gw.warn_on_failure = gw.managed;
  return gw.managed;
}

void Worker();

// Starts the worker when none runs and there is both a client and a managed gateway; otherwise
// does nothing, so either half may be added first. launch_lock stays held until the thread reports
// in, so two callers cannot start two workers.
void LaunchWorker() {
  State& s = S();
  std::lock_guard<std::mutex> launch(s.launch_lock);
  bool has_clients = false;
  {
    std::lock_guard<std::mutex> lock(s.client_lock);
    if (s.running) return;
    has_clients = !s.clients.empty();
  }
  bool has_managed = false;
  {
    std::lock_guard<std::mutex> lock(s.gateway_lock);
    for (const auto& [key, gw] : s.gateways) has_managed = has_managed || gw.managed;
  }
  if (!has_clients || !has_managed) return;
  CV_LOGGER(0).Debug("Launching Worker thread...");
  std::thread(Worker).detach();
  // Worker sets running before it signals. client_lock must be free here, because Worker needs it
  // to get that far.
  s.launched.Wait();
  CV_LOGGER(0).Debug("Worker thread was launched.");
}

void AddGateway(const address_v4& local, const address_v4& gateway) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.gateway_lock);
    const Key key = KeyOf(local, gateway);
    if (s.gateways.count(key)) {
      CV_LOGGER(0).Debug("We already know about gateway '%s'", gateway.to_string().c_str());
      return;
    }
    CV_LOGGER(0).Debug("Probing management of gateway '%s'", gateway.to_string().c_str());
    // gateway_lock stays held through the probe, so the worker cannot meet a half-filled record.
    Gateway& gw = s.gateways[key];
    gw.local_ip = local;
    gw.gw_ip = gateway;
    const bool managed = ProbeManagement(gw);
    CV_LOGGER(0).Debug("Gateway '%s' visible from '%s' is %s.", gateway.to_string().c_str(),
                       local.to_string().c_str(), managed ? "Managed" : "not Managed");
  }
  LaunchWorker();
}

namespace {

// With both locks held.
bool WorkerHasWork(time_t& when) {
  // Returns true at the first due pair of managed gateway and client; DoWork then goes through the
  // pairs itself. On false, when is the earliest future due time, or 0 when nothing is scheduled.
  // Leases found run out on the way are marked as not granted.
  State& s = S();
  const time_t now = GetClock().Now();
  CV_LOGGER(0).Debug("Looking for work to do by worker...");
  when = 0;
  time_t earliest = 0;
  const auto candidate = [&](time_t at) {
    if (earliest == 0 || at < earliest) earliest = at;
  };
  for (const auto& [key, gw] : s.gateways) {
    if (!gw.managed) continue;
    for (auto& [id, client] : s.clients) {
      CV_LOGGER(0).Debug("Checking Client #%d against gateway '%s' at local '%s' with external '%s'...",
                         id, gw.gw_ip.to_string().c_str(), gw.local_ip.to_string().c_str(),
                         gw.ext_ip.to_string().c_str());
      const auto found = client.mappings.find(key);
      if (found == client.mappings.end()) {
        CV_LOGGER(0).Debug("We've found not mapped port: %d", client.port);
        CV_LOGGER(0).Debug("There is some work for Worker");
        return true;
      }
      Mapping& m = found->second;
      // A lease that ran out without renewal leaves the client's endpoints.
      if (m.granted && m.expire_at != 0 && m.expire_at <= now) {
        m.granted = false;
        // Makes the worker call back even if no new mapping succeeds, so the client hears of the
        // loss.
        client.notify = true;
      }
      // The pause after a failure comes before the lease checks, so even a lease about to run out
      // waits for it.
      if (m.retry_at > now) {
        candidate(m.retry_at);
        continue;
      }
      if (m.retry_at == 0 && m.granted && m.expire_at == 0) {
        if (m.renew_at > now) {
          candidate(m.renew_at);
          continue;
        }
      } else if (m.retry_at == 0 && m.granted) {
        const time_t r = m.expire_at - now;
        // Renewal is planned for 30 seconds before expiry. With 3600 seconds left the worker is
        // told now + 3570; then r is 30, below 60, and the pair is due. The gap between 30 and 60
        // keeps a timely wake-up from being put off again.
        if (r >= 60) {
          candidate(now + r - 30);
          continue;
        }
        CV_LOGGER(0).Debug("We've found mapping to be expired in %ld seconds: %d -> %d",
                           static_cast<long>(r), m.ext_port, client.port);
      } else {
        CV_LOGGER(0).Debug("We've found expired mapping: %d -> %d", m.ext_port, client.port);
      }
      CV_LOGGER(0).Debug("There is some work for Worker");
      return true;
    }
  }
  if (earliest != 0) {
    when = earliest;
    CV_LOGGER(0).Debug("There will be some work in %lld seconds",
                       static_cast<long long>(earliest - now));
    return false;
  }
  CV_LOGGER(0).Debug("No more work for Worker");
  return false;
}

bool UpdateMapping(const Gateway& gw, Client& client, Mapping& m) {
  const time_t now = GetClock().Now();
  if (gw.upnp) {
    // A new mapping first asks for the client's own port number outside; a restored or earlier one
    // keeps its port.
    if (m.ext_port == 0) m.ext_port = client.port;
    const std::string local = gw.local_ip.to_string();
    const std::string internal = std::to_string(client.port);
    const std::string description = "corvane at " + local + ":" + internal;
    std::string external = std::to_string(m.ext_port);
    std::string lease = std::to_string(kLease);
    CV_LOGGER(0).Debug("lanaddr - %s, ep - %s", local.c_str(), description.c_str());
    int rc = 0;
    for (int attempt = 1; attempt <= kAddAttempts; ++attempt) {
      rc = gw.upnp->AddPortMapping(external, internal, local, description, lease);
      if (rc == 0) {
        CV_LOGGER(0).Debug("addr: %s, port: %s->%s:%s, dur: %s: successfully mapped",
                           local.c_str(), external.c_str(), internal.c_str(), "TCP",
                           lease.c_str());
        // An emptied lease means a grant without end: expire_at is 0 and renew_at is one hour from
        // now, where a leased one gets expire_at now + 3600.
        m.expire_at = lease.empty() ? 0 : now + kLease;
        m.renew_at = lease.empty() ? now + kPermanentRenewal : 0;
        return true;
      }
      CV_LOGGER(0).Error("addr: %s, port: %s->%s:%s, dur: %s: failed %d: %s", local.c_str(),
                         external.c_str(), internal.c_str(), "TCP", lease.c_str(), rc,
                         UPnP::ErrorText(rc));
      if (rc == 718) {
        // For example, a random 123456 leaves 3456 and gives port 13456. The new port stays in m
        // even if all attempts fail, so the next try starts from it.
        m.ext_port = static_cast<uint16_t>(Core::Tools::Random() % 40000 + 10000);
        external = std::to_string(m.ext_port);
        CV_LOGGER(0).Error("we've got MappingConflict error. next random port: %s",
                           external.c_str());
      } else if (rc == 725 && !lease.empty()) {
        CV_LOGGER(0).Error("try to resend request without duration");
        lease.clear();
      }
    }
    CV_LOGGER(0).Error("failed with code %d (%s) after %d retries", rc, UPnP::ErrorText(rc),
                       kAddAttempts);
  }
  if (gw.natpmp) {
    // A new record passes 0 as the external port, since only the UPnP branch fills it in
    // beforehand.
    int rc = gw.natpmp->SendMappingRequest(client.port, m.ext_port, kLease);
    if (rc != 12) {
      CV_LOGGER(0).Error("sendnewportmappingrequest() failed: %d: %s", rc,
                         NatPmpGateway::ErrorText(rc));
      return false;
    }
    bool answered = false;
    uint16_t private_port = 0;
    uint16_t public_port = 0;
    rc = gw.natpmp->ReadMapping(answered, private_port, public_port);
    if (!answered || rc != 0) {
      CV_LOGGER(0).Error("GetNATPMPResponse() failed: %d: %s", rc, NatPmpGateway::ErrorText(rc));
      return false;
    }
    if (private_port != client.port) {
      CV_LOGGER(0).Error("router added mapping to port we were not asking for: %hu (asked %hu)",
                         private_port, client.port);
      return false;
    }
    // The router may grant another external port than the one asked for, so its answer is stored.
    m.ext_port = public_port;
    m.expire_at = now + kLease;
    m.renew_at = 0;
    return true;
  }
  return false;
}

// With both locks held.
bool DoWork() {
  // Goes through each managed pair that is not in a retry pause, not only the one found due, so
  // one renewal renews the others as well. Each pair tried ends up scheduled for later, by its
  // grant or by retry_at, which lets the worker's inner loop end. True means at least one mapping
  // succeeded.
  State& s = S();
  bool mapped = false;
  for (auto& [key, gw] : s.gateways) {
    if (!gw.managed) continue;
    for (auto& [id, client] : s.clients) {
      auto found = client.mappings.find(key);
      if (found == client.mappings.end()) {
        found = client.mappings.emplace(key, Mapping{}).first;
        CV_LOGGER(0).Debug("Created new client #%d mapping record of port %d via gateway '%s'",
                           id, client.port, gw.gw_ip.to_string().c_str());
      }
      Mapping& m = found->second;
      const time_t now = GetClock().Now();
      // A record that failed waits out its pause, whatever else is due.
      if (m.retry_at > now) continue;
      CV_LOGGER(0).Info("Updating client #%d maping of port %u using gateway '%s'", id,
                        client.port, gw.gw_ip.to_string().c_str());
      if (UpdateMapping(gw, client, m)) {
        CV_LOGGER(0).Debug("External port mapped");
        m.granted = true;
        m.retry_at = 0;
        m.backoff = 0;
        mapped = true;
        continue;
      }
      // Pauses double from 60 seconds: 60, 120, 240, 480, 960, 1920, then 3840 is cut to 3600. A
      // success sets the pause back to 0.
      m.backoff = m.backoff == 0 ? kFirstBackoff : std::min(m.backoff * 2, kLongestBackoff);
      m.retry_at = now + m.backoff;
      if (gw.warn_on_failure) {
        gw.warn_on_failure = false;
        CV_LOGGER(0).Warning("Failed to update clients #%d mapping of port %u using gateway '%s'",
                             id, client.port, gw.gw_ip.to_string().c_str());
      }
    }
  }
  return mapped;
}

// With both locks held.
void DoNotifyClients() {
  // Rebuilds each client's full list from its granted mappings, so a callback carries the whole
  // state, not a change.
  State& s = S();
  const time_t now = GetClock().Now();
  for (auto& [id, client] : s.clients) {
    client.notify = false;
    std::set<MappedEndpoint> endpoints;
    std::vector<MappingRow> rows;
    for (const auto& [key, m] : client.mappings) {
      const auto gw = s.gateways.find(key);
      if (gw == s.gateways.end()) {
        CV_LOGGER(0).Warning("Client has mapping with unknown gateway: '%s' via '%s'",
                             Text(key.gateway).c_str(), Text(key.local).c_str());
        continue;
      }
      // Only what the router granted and still holds.
      if (!m.granted || (m.expire_at != 0 && m.expire_at <= now)) continue;
      endpoints.insert(MappedEndpoint{gw->second.ext_ip, m.ext_port});
      rows.push_back(MappingRow{gw->second.local_ip, client.port, gw->second.gw_ip,
                                gw->second.ext_ip, m.ext_port, m.expire_at});
    }
    // An empty list is sent once, after a non-empty one, to tell the client its endpoints are
    // gone.
    if (endpoints.empty() && !client.had_endpoints) {
      CV_LOGGER(0).Debug("Client #%d has no mapped external endpoints", id);
      continue;
    }
    CV_LOGGER(0).Debug("Notifing Client#%d about %lu mapped external endpoints", id,
                       static_cast<unsigned long>(endpoints.size()));
    client.had_endpoints = !endpoints.empty();
    // Runs with client_lock and gateway_lock held: a callback that adds or removes a client or a
    // gateway on this thread would deadlock.
    client.callback(endpoints, FormatMappings(rows));
  }
}

}  // namespace

void Worker() {
  State& s = S();
  Core::Tools::SetThreadName("natt:mapper");
  CV_LOGGER(0).Debug("Thread started");
  {
    std::lock_guard<std::mutex> lock(s.client_lock);
    s.running = true;
  }
  s.launched.Signal();
  for (;;) {
    bool updated = false;
    time_t when = 0;
    // Works until nothing is due; when is then the next due time, computed after the last change.
    for (;;) {
      bool work = false;
      {
        std::lock_guard<std::mutex> clients(s.client_lock);
        std::lock_guard<std::mutex> gateways(s.gateway_lock);
        work = WorkerHasWork(when);
        if (work && DoWork()) updated = true;
      }
      if (!work) break;
    }
    {
      std::lock_guard<std::mutex> clients(s.client_lock);
      bool notify = updated;
      for (const auto& [id, client] : s.clients) notify = notify || client.notify;
      if (notify) {
        CV_LOGGER(0).Debug("Notifying clients with list of external endpoints...");
        std::lock_guard<std::mutex> gateways(s.gateway_lock);
        DoNotifyClients();
        CV_LOGGER(0).Debug("Clients were notified.");
      }
    }
    const time_t now = GetClock().Now();
    if (now < when) {
      CV_LOGGER(0).Debug("Sleeping for %lld seconds...", static_cast<long long>(when - now));
      GetClock().Wait(s.wake, when - now);
    } else if (when != 0) {
      CV_LOGGER(0).Debug("No time to sleep. Keep working...");
      continue;
    } else {
      CV_LOGGER(0).Debug("Sleeping until signal...");
      GetClock().Wait(s.wake, -1);
    }
    // The check for clients and the reset of running share one hold of client_lock. A client added
    // later finds running false, and LaunchWorker starts a new worker; one added earlier keeps
    // this worker alive.
    std::lock_guard<std::mutex> lock(s.client_lock);
    if (!s.clients.empty()) {
      CV_LOGGER(0).Debug("Woke up. Checking for work...");
      continue;
    }
    CV_LOGGER(0).Debug("Woke up. No more clients. Going down...");
    s.running = false;
    CV_LOGGER(0).Debug("Thread stopped");
    return;
  }
}

int AddPortMapperClient(unsigned short port, const std::string& saved, ClientCallback callback) {
  State& s = S();
  // The counter starts at 1 and is raised first, so the first id is 2 and 0 can stand for no
  // client in RemovePortMapperClient.
  const int id = ++s.counter;
  {
    std::lock_guard<std::mutex> lock(s.client_lock);
    Client& client = s.clients[id];
    client.callback = std::move(callback);
    client.port = port;
    client.notify = true;
    // Saved rows count as granted without asking a router: a leased one keeps its expiry, one
    // without lease is asked again in an hour. WorkerHasWork then does not treat their pairs as
    // new.
    for (const auto& row : ParseSavedMappings(saved, port, GetClock().Now())) {
      Mapping m;
      m.ext_port = row.ext_port;
      m.expire_at = row.expire_at;
      m.granted = true;
      m.renew_at = row.expire_at == 0 ? GetClock().Now() + kPermanentRenewal : 0;
      client.mappings[KeyOf(row.local_ip, row.gw_ip)] = m;
      CV_LOGGER(0).Debug("Restored external endpoint '%s:%d'", row.ext_ip.to_string().c_str(),
                         row.ext_port);
    }
  }
  CV_LOGGER(0).Debug("Registered client #%d", id);
  LaunchWorker();
  return id;
}

void RemovePortMapperClient(int id) {
  if (id == 0) return;
  State& s = S();
  std::vector<std::pair<Key, uint16_t>> permanent;
  {
    std::lock_guard<std::mutex> lock(s.client_lock);
    const auto found = s.clients.find(id);
    if (found == s.clients.end()) {
      CV_LOGGER(0).Warning("Client #%d was not registered", id);
      return;
    }
    // Only grants without lease need a delete; the others run out by themselves. They are copied
    // because the client is erased before the routers are called.
    for (const auto& [key, m] : found->second.mappings)
      if (m.granted && m.expire_at == 0) permanent.emplace_back(key, m.ext_port);
    s.clients.erase(found);
    CV_LOGGER(0).Debug("Unregistered client #%d; knocking to Worker...", id);
    // The worker may be sleeping without a limit; it has to wake to notice that the last client is
    // gone.
    s.wake.Signal();
  }
  // Mappings without lease would outlive the client on the router.
  std::lock_guard<std::mutex> lock(s.gateway_lock);
  for (const auto& [key, port] : permanent) {
    const auto gw = s.gateways.find(key);
    // Only UPnP gateways get a delete, as UpdateMapping records NAT-PMP grants with a lease.
    if (gw == s.gateways.end() || !gw->second.upnp) continue;
    const int rc = gw->second.upnp->DeletePortMapping(std::to_string(port));
    if (rc != 0)
      CV_LOGGER(0).Warning("Failed to delete mapping of port %u on gateway '%s': %d (%s)", port,
                           gw->second.gw_ip.to_string().c_str(), rc, UPnP::ErrorText(rc));
  }
}

namespace Testing {

void Reset() {
  State& s = S();
  {
    // Released before the wait below, because both the worker and WorkerRunning need this lock.
    std::lock_guard<std::mutex> lock(s.client_lock);
    s.clients.clear();
    s.wake.Signal();
  }
  while (WorkerRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Unused signals would wake the next worker early.
  while (s.wake.Wait(0LL)) {
  }
  std::lock_guard<std::mutex> lock(s.gateway_lock);
  // Cleared last, when the worker has stopped using the gateways.
  s.gateways.clear();
}

void ForgetGateway(const address_v4& local, const address_v4& gateway) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.gateway_lock);
  const auto found = s.gateways.find(KeyOf(local, gateway));
  // Only an unmanaged record goes, so that AddGateway probes this pair again. A managed one may
  // have mappings in use.
  if (found != s.gateways.end() && !found->second.managed) s.gateways.erase(found);
}

bool WorkerRunning() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.client_lock);
  return s.running;
}

}  // namespace Testing

}  // namespace corvane::Net::NATT
