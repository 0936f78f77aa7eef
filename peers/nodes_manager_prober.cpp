// The endpoint prober of the node model: TLS probes of the endpoints other
// nodes announce, on the model's prober loop.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/logging.h"
#include "net/json_text.h"
#include "net/socket_tools.h"
#include "net/ssl_transport.h"
#include "peers/nodes_manager.h"
#include "peers/peer_certificate.h"

namespace corvane {

// The caller holds mutex_. A node is visible when it is direct or has at least one proven
// endpoint; an unknown node gives false for both results.
bool Session::NodesManager::VisibleLocked(const std::string& nid, bool* has_endpoints) const {
  auto node = nodes_.find(nid);
  const bool endpoints = node != nodes_.end() && !node->second.endpoints.empty();
  if (has_endpoints) *has_endpoints = endpoints;
  return node != nodes_.end() && (node->second.direct || endpoints);
}

bool Session::NodesManager::IsVisible(const std::string& nid, bool* has_endpoints) {
  std::lock_guard<std::mutex> lock(mutex_);
  return VisibleLocked(nid, has_endpoints);
}

Json::Value Session::NodesManager::GetVisibleEndpoints(const std::string& nid) {
  Json::Value list(Json::arrayValue);
  std::lock_guard<std::mutex> lock(mutex_);
  auto node = nodes_.find(nid);
  if (node == nodes_.end()) return list;
  for (const auto& endpoint : node->second.endpoints) list.append(endpoint.Text());
  return list;
}

// Merges an announced record into the node and compares its visibility before and after. Withdrawn
// endpoints go at once, while announced ones only get a probe, so a node gains visibility through
// them later, in ProbeEndpoint. The result is false only without a delegate.
bool Session::NodesManager::ProcessNetworkInterfaces(const std::string& nid,
                                                     const Json::Value& record) {
  Delegate* delegate = GetDelegate();
  if (!delegate) return false;
  const bool was_visible = IsVisible(nid);
  const std::string own = delegate->GetNodeID();
  std::vector<Endpoint> probes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Node& node = nodes_[nid];
    node.nid = nid;
    node.udp = JSON::MaybeGetBoolFromJson(record, "udp", node.udp);
    node.external_address = JSON::MaybeGetBoolFromJson(record, "eip", node.external_address);
    node.serial = JSON::MaybeGetStrFromJson(record, "ssl_crt_no", node.serial);
    const Json::Value* addr =
        record.isObject() && record.isMember("addr") ? &record["addr"] : nullptr;
    // Our own record is stored but its endpoints are not probed. The member names of "addr" are
    // endpoint texts and the booleans say announced or withdrawn; other value types are skipped.
    if (nid != own && addr && addr->isObject()) {
      for (auto it = addr->begin(); it != addr->end(); ++it) {
        if (!it->isBool()) continue;
        const auto endpoint = Endpoint::Parse(it.name());
        if (!endpoint) {
          CV_LOGGER(0).Debug("Node %s announced an endpoint that is no IP endpoint: '%s'",
                             nid.c_str(), it.name().c_str());
          continue;
        }
        if (it->asBool())
          probes.push_back(*endpoint);
        else
          node.endpoints.erase(*endpoint);
      }
    }
  }
  // Queued after mutex_ is released, so probe_mutex_ is not taken while mutex_ is held.
  for (const auto& endpoint : probes) QueueProbe(nid, endpoint);

  const Json::Value* direct =
      record.isObject() && record.isMember("direct") ? &record["direct"] : nullptr;
  if (direct && direct->isObject()) {
    const Json::Value* mine = direct->find(own.data(), own.data() + own.size());
    if (mine && mine->isBool()) {
      std::lock_guard<std::mutex> lock(mutex_);
      nodes_[nid].direct = mine->asBool();
    }
  }
  const bool visible = IsVisible(nid);
  // Example: a node with direct false and one endpoint gets that endpoint with false in "addr";
  // was_visible is true, visible is false, and the delegate hears of it once.
  if (visible != was_visible) {
    CV_LOGGER(0).Debug("Node %s became %s.", nid.c_str(), visible ? "visible" : "invisible");
    delegate->NodesManagerUpdatedNodeVisibility(nid, visible, false);
  }
  return true;
}

void Session::NodesManager::QueueProbe(const std::string& nid, const Endpoint& endpoint) {
  // Every account update announces every endpoint again: one probe of each
  // (node, endpoint) at a time is enough.
  std::lock_guard<std::mutex> lock(probe_mutex_);
  if (!probing_) return;
  ProbeKey key{nid, endpoint};
  if (pending_.count(key)) return;
  // pending_ holds waiting and running probes, since a key leaves only after its ProbeEndpoint
  // returns.
  if (pending_.size() >= options_.queue_limit) {
    CV_LOGGER(0).Warning("Probe '%s' of node %s dropped: %zu probes already wait",
                         endpoint.Label().c_str(), nid.c_str(), pending_.size());
    return;
  }
  pending_.insert(key);
  // The key is inserted first and the lock is still held, so the job's erase cannot come before
  // the insert. Perform must not run the job inline: Pause and RunProbe lock probe_mutex_ too.
  const bool queued = prober_->Perform([this, key] {
    ProbeEndpoint(key.first, key.second);
    std::lock_guard<std::mutex> lock(probe_mutex_);
    pending_.erase(key);
  });
  // A refused job never runs its erase; a key left behind would block this endpoint as a duplicate
  // for good.
  if (!queued) pending_.erase(key);
}

bool Session::NodesManager::Probing() {
  std::lock_guard<std::mutex> lock(probe_mutex_);
  return probing_;
}

// Waits up to pause_ms before a probe, or less when probing_ turns false. True means go on with
// the probe.
bool Session::NodesManager::Pause() {
  std::unique_lock<std::mutex> lock(probe_mutex_);
  probe_wake_.wait_for(lock, std::chrono::milliseconds(options_.pause_ms),
                       [this] { return !probing_; });
  return probing_;
}

void Session::NodesManager::ProbeEndpoint(const std::string& nid, const Endpoint& endpoint) {
  if (!Launched()) return;
  const std::string label = endpoint.Label();
  if (!Pause()) return;
  CV_LOGGER(0).Debug("Probe '%s': connecting...", label.c_str());
  if (!RunProbe(nid, endpoint, label) || !Launched()) return;

  bool had_endpoints = false;
  bool was_visible = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto node = nodes_.find(nid);
    if (node == nodes_.end()) return;  // forgotten meanwhile (reset)
    was_visible = VisibleLocked(nid, &had_endpoints);
    node->second.endpoints.insert(endpoint);
  }
  // One endpoint is enough for visibility, so past this line had_endpoints is false and report is
  // true. A direct node that gains its first endpoint is therefore reported too, though it was
  // visible already.
  if (was_visible && had_endpoints) return;
  CV_LOGGER(0).Debug("Node %s became %s.", nid.c_str(), "visible");
  const bool report = !had_endpoints;
  auto reporter = reporter_;
  Delegate* delegate = GetDelegate();
  if (!delegate) return;
  // The job captures the reporter and plain values, not this, and reads the delegate only when it
  // runs; a cleared one drops the report.
  delegate->GetWorkLoop()->Perform([reporter, nid, report] {
    // Held while reporting, so Terminate returns only after a running report.
    std::lock_guard<std::mutex> lock(reporter->mutex);
    if (reporter->delegate) reporter->delegate->NodesManagerUpdatedNodeVisibility(nid, true, report);
  });
}

bool Session::NodesManager::RunProbe(const std::string& nid, const Endpoint& endpoint,
                                     const std::string& label) {
  const int socket = ::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    const int error = errno;
    CV_LOGGER(0).Error("Probe '%s': failed to allocate socket: %s (%d).", label.c_str(),
                       std::strerror(error), error);
    return false;
  }
  {
    // Registered before anything can block, so Terminate can cut it.
    std::lock_guard<std::mutex> lock(probe_mutex_);
    // Checked under the same lock as the insert, so no socket is registered once probing_ is
    // false.
    if (!probing_) {
      ::close(socket);
      return false;
    }
    sockets_.insert(socket);
  }
  bool matched = false;
  // A lambda, so that each early return still reaches the code below that unregisters and closes
  // the socket.
  [&] {
    Net::Tools::SetSocketBlocking(socket, false);
    sockaddr_storage address{};
    const socklen_t length = endpoint.ToSockaddr(address);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 &&
        errno != EINPROGRESS) {
      const int error = errno;
      CV_LOGGER(0).Debug("Probe '%s': failed to connect: %s (%d).", label.c_str(),
                         std::strerror(error), error);
      return;
    }
    bool writable = false;
    // Short rounds let a stop be noticed while connecting: 10 rounds of 500 ms, for example, wait
    // 5 seconds at most, but react within about 500 ms. EINTR uses up a round.
    for (int round = 0; round < options_.connect_rounds && Probing(); ++round) {
      pollfd entry{socket, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, options_.round_ms);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        writable = true;
        break;
      }
    }
    if (!writable || !Probing()) return;
    int error = 0;
    socklen_t size = sizeof error;
    // poll also reports a refused connection as ready, so the outcome has to be read from
    // SO_ERROR.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) {
      CV_LOGGER(0).Debug("Probe '%s': failed to connect: %s (%d).", label.c_str(),
                         std::strerror(error), error);
      return;
    }
    std::string serial;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto node = nodes_.find(nid);
      // The serial is copied now, not when the probe was queued, so a newer record counts. A node
      // gone meanwhile leaves it empty, which SerialMatches rejects.
      if (node != nodes_.end()) serial = node->second.serial;
    }
    CV_LOGGER(0).Debug("Probe '%s': connected.", label.c_str());
    Net::Tools::SetSocketBlocking(socket, true);
    Delegate* delegate = GetDelegate();
    SSL::Context context = delegate ? delegate->GetSSLContext() : SSL::Context();
    if (!context) {
      CV_LOGGER(0).Error("Probe '%s': no node identity to probe with.", label.c_str());
      return;
    }
    IO::PeerIdentity peer;
    const bool answered = SSL::ProbePeer(socket, context, peer);
    if (answered) {
      CV_LOGGER(0).Info("Probe '%s': node id - %llu, cert serial - %s.", label.c_str(),
                        static_cast<unsigned long long>(peer.node_id), peer.serial.c_str());
      // Both the serial and the node id must fit; another node answering at this address leaves
      // matched false.
      matched = Peers::SerialMatches(serial, peer.serial) && Peers::NodeMatches(nid, peer.node_id);
      if (!matched)
        CV_LOGGER(0).Warning("Probe '%s': unexpected peer - node_id %s, cert_serial - %s.",
                             label.c_str(), nid.c_str(), serial.c_str());
    }
    ::shutdown(socket, SHUT_RDWR);
    CV_LOGGER(0).Debug("Probe '%s': disconnected.", label.c_str());
  }();
  {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    // Unregistered before close, because the system may give the same descriptor number to a new
    // socket at once.
    sockets_.erase(socket);
  }
  ::close(socket);
  return matched;
}

}  // namespace corvane
