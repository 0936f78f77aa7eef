/*
 * Runs the handshake that binds a link to a registered ticket. AwaitHandshake arms a deadline and
 * asks for a header; OnRecv is called back for each block and asks for the next one, until a whole
 * body reaches ProcessHandshake, which compares it with the ticket. The deadline and the receive
 * path race on the link's `finished` flag, and whichever sets it first alone decides the outcome.
 * An accepted link learns its ticket from the handshake and answers it, while an outgoing link
 * already carries its id and only checks the reply.
 */
#include <cstring>

#include "core/json_text.h"
#include "core/logging.h"
#include "core/work_loop.h"
#include "peers/device_connector_impl.h"
#include "peers/node_handshake.h"

namespace corvane {

namespace {

// One loop for the handshake deadlines of every connector; it lives as long
// as the process.
Core::WorkLoop& Deadlines() {
  // The static holds a pointer that is never deleted, so no destructor stops the loop at exit
  // while other threads may still use it.
  static Core::WorkLoop::Ptr* loop = [] {
    auto* made = new Core::WorkLoop::Ptr(Core::WorkLoop::Create("peers:deadlines"));
    (*made)->Launch(1);
    return made;
  }();
  return **loop;
}

std::string Styled(const Json::Value& value) { return value.toStyledString(); }

}  // namespace

// The exchange returns the old value, so one caller gets true and later ones must leave the link
// alone. The deadline callback does the same exchange itself, having no timer left to cancel.
bool Session::DeviceConnector::Impl::Finish(const LinkPtr& link) {
  if (link->finished.exchange(true)) return false;
  std::lock_guard<std::mutex> lock(link->timer_mutex);
  if (link->timer) Deadlines().Cancel(link->timer);
  return true;
}

bool Session::DeviceConnector::Impl::SendHandshake(const IO::Transport::Ptr& transport,
                                                   const std::string& id) {
  // Fetched before the ticket lock is taken, so NodeID does not run under it.
  const std::string own = NodeID();
  Json::Value body;
  {
    std::lock_guard<std::mutex> lock(tickets_mutex_);
    const auto found = tickets_.find(id);
    if (found == tickets_.end()) return false;
    const Ticket& ticket = found->second;
    if (ticket.channel) {
      body = Peers::Handshake::ChannelBody(ticket.id, own, ticket.phase);
    } else {
      if (!ticket.command.isObject()) return false;
      body = Peers::Handshake::ConnectionBody(ticket.command, own, ticket.phase);
    }
  }
  auto log = CV_LOGGER(0);
  if (log.Enabled(Core::Logging::kDebug))
    log.Debug("Sending handshake to %s: %s", transport->GetDescription().c_str(),
              Styled(body).c_str());
  // The body is a finished copy by now, so the send runs without the ticket lock. A short write
  // counts as failure.
  const std::string message = Peers::Handshake::Encode(body);
  return transport->Send(message.data(), message.size()) == static_cast<int>(message.size());
}

void Session::DeviceConnector::Impl::AwaitHandshake(const LinkPtr& link) {
  {
    std::lock_guard<std::mutex> lock(link->timer_mutex);
    std::weak_ptr<Impl> weak = shared_from_this();
    // The timer is armed before the first receive, so a reply that comes at once finds it to
    // cancel. The weak pointer keeps a pending deadline from prolonging the connector's state.
    link->timer = Deadlines().PerformAfter(options_.handshake_ms, [weak, link] {
      if (!link->finished.exchange(true)) {
        CV_LOGGER(0).Error("No handshake from '%s' in time",
                           link->transport->GetDescription().c_str());
        if (auto self = weak.lock())
          self->FailLink(link, -1);
        else
          link->transport->Shutdown();
      }
    });
  }
  if (!RecvAsync(link, Peers::Handshake::kHeaderSize) && Finish(link)) FailLink(link, -1);
}

// Does not check `finished` itself: the caller must have claimed it, or a ticket could be
// completed twice.
void Session::DeviceConnector::Impl::FailLink(const LinkPtr& link, int code) {
  if (!link->id.empty())
    CompleteConnection(link->id, link->transport, code);
  else
    link->transport->Shutdown();
}

// The callback owns both the state and the link, so they outlive the caller until the receive
// ends.
bool Session::DeviceConnector::Impl::RecvAsync(const LinkPtr& link, size_t count) {
  auto self = shared_from_this();
  return link->transport->RecvExact(count, [self, link](const uint8_t* data, size_t length,
                                                        int code) {
    self->OnRecv(link, data, length, code);
  });
}

// The link stores no stage: a block of kHeaderSize bytes is read as a header, another length as
// the body.
void Session::DeviceConnector::Impl::OnRecv(const LinkPtr& link, const uint8_t* data,
                                            size_t length, int code) {
  auto log = CV_LOGGER(0);
  if (link->finished.load()) return;  // the deadline ended the wait
  const bool outgoing = !link->id.empty();
  if (code != 0 || !data || length == 0) {
    if (!Finish(link)) return;
    if (outgoing) {
      log.Warning("Outgoing Transport of connection %s failed: %d", link->id.c_str(), code);
      // Code 0 would report success, so an empty block that came with code 0 becomes -1.
      CompleteConnection(link->id, link->transport, code ? code : -1);
    } else {
      log.Warning("Incomming Transport with '%s' failed: %d",
                  link->transport->GetDescription().c_str(), code);
      link->transport->Shutdown();
    }
    return;
  }
  if (length == Peers::Handshake::kHeaderSize) {
    uint32_t type = 0, body = 0;
    switch (Peers::Handshake::ReadHeader(data, type, body)) {
      case Peers::Handshake::Header::kBody:
        log.Debug("Got handshake header, expecting %u bytes", body);
        // `finished` stays unclaimed and the timer is not restarted, so one handshake_ms covers
        // headers, skipped packets and body together.
        if (!RecvAsync(link, body) && Finish(link)) FailLink(link, -1);
        return;
      case Peers::Handshake::Header::kSkip:
        log.Debug("Rescheduling handshake reception one more time");
        if (!RecvAsync(link, Peers::Handshake::kHeaderSize) && Finish(link)) FailLink(link, -1);
        return;
      case Peers::Handshake::Header::kBad:
        if (!Finish(link)) return;
        if (type == Peers::Handshake::kTypeHandshake)
          log.Error("Unexpected handshake length: %u", body);
        else
          log.Error("Unexpected packet type received: 0x%x", type);
        FailLink(link, -1);
        return;
    }
  }
  // Claimed before parsing, so the deadline can no longer end the link while the ticket is being
  // matched.
  if (!Finish(link)) return;
  Json::Value handshake;
  if (!Peers::Handshake::ReadBody(data, length, handshake)) {
    log.Error("Failed to process handshake packet");
    // An outgoing attempt has no other end than this one.
    FailLink(link, -1);
    return;
  }
  ProcessHandshake(link, handshake);
}

void Session::DeviceConnector::Impl::ProcessHandshake(const LinkPtr& link,
                                                      const Json::Value& handshake) {
  auto log = CV_LOGGER(0);
  const bool incoming = link->id.empty();
  if (log.Enabled(Core::Logging::kDebug)) log.Debug("Got handshake: %s", Styled(handshake).c_str());
  const std::string chid = Core::JsonText(handshake["chid"]);
  const std::string cid = Core::JsonText(handshake["cid"]);
  // Exactly one id must be present. With chid "a" and cid empty the tests give false and true,
  // which passes; both set or both empty compare equal and are refused.
  if (chid.empty() == cid.empty()) {
    log.Error("We've got incomplete connection handshake: %s",
              Core::JsonCompact(handshake).c_str());
    FailLink(link, -1);
    return;
  }
  const bool channel = !chid.empty();
  const std::string id = channel ? chid : cid;
  const std::string text = Core::JsonCompact(handshake);
  if (!incoming && id != link->id) {
    // The answer belongs to this attempt alone: another ticket is not its to end.
    log.Error("Handshake for #%s on the link of #%s: %s", id.c_str(), link->id.c_str(),
              text.c_str());
    FailLink(link, -1);
    return;
  }
  // Only the verdict is reached under the lock; SendHandshake takes the same non-recursive mutex,
  // so acting on it must wait until the block ends.
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(tickets_mutex_);
    const auto found = tickets_.find(id);
    if (found == tickets_.end()) {
      log.Error("We've got Incomming connection handshake w/o registered Ticket: %s",
                text.c_str());
    } else if (found->second.channel != channel) {
      log.Error("Handshake type mismatch: %s", text.c_str());
    } else {
      const Ticket& ticket = found->second;
      const auto same = [&](const char* key) {
        return Core::JsonText(ticket.command[key]) == Core::JsonText(handshake[key]);
      };
      bool match = Core::JsonText(handshake["phase"]) == ticket.phase &&
                   Core::JsonText(handshake["nid"]) == ticket.peer_node;
      // A channel is matched by phase and node alone; a connection must also agree with the fields
      // of its stored command.
      if (!channel)
        match = match && ticket.command.isObject() && same("devid") && same("nid_client") &&
                same("nid_server") && same("zip") &&
                Core::JsonBool(ticket.command["restore"]) == Core::JsonBool(handshake["restore"]);
      if (!match)
        log.Error("Handshake mismatch: %s", text.c_str());
      else
        accepted = !link->check_certificate || CertificateMatches(ticket, link->identity);
    }
  }
  if (!accepted) {
    // An incoming link is not yet the ticket's: whoever sent it, a stranger
    // or a stale attempt, must not end the attempt under way.
    FailLink(link, -1);
    return;
  }
  if (incoming) {
    log.Debug("Responding on Incomming connection with handshake...");
    // The ticket is looked up again here, so one removed since the match also makes this fail.
    if (!SendHandshake(link->transport, id)) {
      log.Error("Failed to send handshake response for channel/connection '%s'", id.c_str());
      // FailLink would only shut the transport, as an incoming link has no id; the match has tied
      // it to this ticket, which must now get the failure.
      CompleteConnection(id, link->transport, -1);
      return;
    }
  }
  CompleteConnection(id, link->transport, 0);
}

}  // namespace corvane
