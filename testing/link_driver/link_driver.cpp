// corvane-link-driver: one link connector with a scripted session.
//
//   corvane-link-driver --node NID --identity FILE [--port P] [--udp-local IPV4]
//                       [--handshake-ms MS] [--relay-ms MS] [--sync-ms MS] [--tls-ms MS]
//                       [--chat 1]
//
// Standard input carries the central server's orders to the session, one
// JSON object per line, handled as the session handles them: "conn_accept",
// "conn_tcp" (with "tcp_addr" only: the driver has no node model),
// "chan_accept", "chan_tcp", "conn_udp", "chan_udp_start", "chan_udp",
// "conn_stop", "chan_stop", "chan_use". UDP orders start from the local
// address --udp-local (none given: they are refused, as a session without a
// known local UDP address refuses them). Its own
// orders: {"cmd": "send", "id", "bytes", "seed"} writes that many seeded
// bytes on the link handed over for "id" (a connection id, a channel id, or
// the peer node id of a chat channel); {"cmd": "recv", "id", "bytes"} reads
// them; with "hash": false in both (and the same "seed"), a few seeded pieces
// drawn before the clock starts are sent over and over, nothing is hashed
// (the reports' "sha256" is then empty) and the receiver checks a sample of
// each piece once timing ends ("verified"); with "--chat 1" a chat manager
// takes the chat channels over and
// {"cmd": "chat_msg", "nid", "mid", "text"} writes a message in the chat
// with that node (reports: {"event": "chat_status" | "chat_msg", ...});
// {"cmd": "plain_accept", "id", "port"} and {"cmd": "plain_connect",
// "id", "addr"} open a TLS transport with the same context without the
// connector (a reference for throughput); {"cmd": "ping", "id", "count",
// "size"} sends `count` blocks of `size` bytes one at a time, each after the
// peer's {"cmd": "echo", ...} returned the one before, and prints the round
// trips' p50 and p99; {"cmd": "stats"} prints this process's CPU seconds,
// resident memory and its namespace's UDP receive-buffer errors;
// {"cmd": "quit"} ends the program (so does the end of input).
//
// Standard output gets one JSON line per event:
//   {"event": "listening", "port"}                  once, at the start
//   {"answer": cmd, "id", "err"}                    the answer to an order
//   {"send": {...}}                                 a message to the server
//                                                   ("conn_info", "chan_info",
//                                                   "conn_udp_addr", "chan_udp_addr")
//   {"event": "handover", "kind", "id", "direction", "peer"}
//   {"event": "sent" | "received", "id", "bytes", "sha256", "mbps"}   (received: from the first piece on;
//                                                   unhashed, also "verified")
//   {"event": "pinged", "id", "count", "p50_us", "p99_us"}   {"event": "echoed", "id", "count"}
//   {"event": "stats", "cpu_s", "rss_kb", "udp_rcvbuf_errors"}
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_writer.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/semaphore.h"
#include "core/work_loop.h"
#include "net/ssl_context.h"
#include "net/socket_tools.h"
#include "net/ssl_socket.h"
#include "net/ssl_transport.h"
#include "peers/device_connector.h"
#include "testing/link_driver/chat_host.h"
#include "testing/link_driver/sampled_stream.h"

namespace corvane {
namespace {

std::mutex output_mutex;

void Print(const Json::Value& value) {
  std::lock_guard<std::mutex> lock(output_mutex);
  std::cout << Core::JsonCompact(value) << std::endl;
}

class DriverSession : public Session::DeviceConnector::Delegate {
 public:
  DriverSession(std::string node, IPv4 udp_local, Session::DeviceConnector::Options options)
      : node_(std::move(node)),
        udp_local_(udp_local),
        loop_(Core::WorkLoop::Create("session:driver")),
        connector_(std::move(options)) {
    loop_->Launch(1);
  }
  ~DriverSession() override {
    if (chat_) loop_->PerformSync([this] { chat_->Terminate(); });
    loop_->PerformSync([this] { connector_.Terminate(); });
    std::lock_guard<std::mutex> lock(links_mutex_);
    for (auto& [id, link] : links_) link->Shutdown();
    links_.clear();
    loop_->Terminate(true);
  }

  void EnableChat() { chat_ = std::make_unique<ChatHost>(node_, loop_, Print); }

  bool Start(const SSL::Context& context, unsigned short& port) {
    context_ = context;
    connector_.UpdateSSLContext(context);
    return connector_.Launch(this, port);
  }

  // One order, on the session's loop as the session runs it.
  void Order(const Json::Value& order) {
    loop_->PerformSync([&] { Handle(order); });
  }

  // A TLS link made without the connector, kept like a handed-over one.
  void Plain(const std::string& id, int socket, bool server) {
    IO::Transport::Ptr transport;
    if (socket >= 0) {
      Net::Tools::PrepareTcpSocket(socket);
      transport = IO::CreateSSLTransport("plain:" + id, socket, context_, server);
      if (!transport) ::close(socket);
    }
    if (transport) HandOver("plain", id, transport);
    Json::Value answer;
    answer["answer"] = server ? "plain_accept" : "plain_connect";
    answer["id"] = id;
    answer["err"] = transport ? "OK" : "error";
    Print(answer);
  }

  IO::Transport::Ptr Link(const std::string& id) {
    std::lock_guard<std::mutex> lock(links_mutex_);
    const auto found = links_.find(id);
    return found == links_.end() ? nullptr : found->second;
  }

  Data GetInfo() override { return {node_, "driver", "", "", 0, {}, ""}; }
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return context_; }
  std::string GetNodeID() const override { return node_; }
  std::string GetUserTitle() const override { return "driver"; }
  Settings::User::Ptr GetUserSettings() const override { return {}; }

  void DeviceConnectorEstablishedChannel(const std::string& chid, const Json::Value& command,
                                         IO::Transport::Ptr transport) override {
    HandOver("channel", chid, transport);
    if (Reports(command, transport))
      ChanInfo(chid, Core::JsonText(command["phase"]), "connected", transport->GetDescription());
  }
  void DeviceConnectorEstablishedConnection(const std::string& cid, const Json::Value& command,
                                            IO::Transport::Ptr transport) override {
    HandOver("connection", cid, transport);
    if (!Reports(command, transport)) return;
    Json::Value info;
    info["cmd"] = "conn_info";
    info["cid"] = cid;
    info["st"] = "connected";
    info["reason"] = "OK";
    info["phase"] = Core::JsonText(command["phase"]);
    Send(info);
  }
  void DeviceConnectorFailedToEstablishChannel(const std::string& chid, const std::string& phase,
                                               int code) override {
    Json::Value event;
    event["event"] = "failed";
    event["id"] = chid;
    event["code"] = code;
    Print(event);
    ChanInfo(chid, phase, "disconnected", "");
  }
  void DeviceConnectorFailedToEstablishConnection(const std::string& cid, const std::string&,
                                                  const std::string& phase, int code) override {
    Json::Value event;
    event["event"] = "failed";
    event["id"] = cid;
    event["code"] = code;
    Print(event);
    ConnInfo(cid, phase, "disconnected", "tcp_error");
  }
  void DeviceConnectorBoundUDPEndpoint2(const std::string& id, IPv4 address, unsigned short port,
                                        bool connection) override {
    Json::Value report;
    report["cmd"] = connection ? "conn_udp_addr" : "chan_udp_addr";
    report[connection ? "cid" : "chid"] = id;
    report["udp_addr"] = DottedText(address) + ":" + std::to_string(port);
    Send(report);
  }
  void DeviceConnectorUseChannelAsChat(const std::string& nid,
                                       IO::Transport::Ptr transport) override {
    if (chat_) return chat_->Take(nid, transport);
    HandOver("chat", nid, transport);
  }
  void DeviceConnectorReconnectingOK(const std::string& cid, IO::Transport::Ptr transport,
                                     const std::string&) override {
    HandOver("reconnect_dev", cid, transport);
  }

 private:
  // The accepting end of a direct link leaves the report to the other end.
  static bool Reports(const Json::Value& command, const IO::Transport::Ptr& transport) {
    return transport->GetDirection() != 1 || !Core::JsonText(command["redid"]).empty();
  }

  void HandOver(const char* kind, const std::string& id, const IO::Transport::Ptr& transport) {
    {
      std::lock_guard<std::mutex> lock(links_mutex_);
      links_[id] = transport;
    }
    Json::Value event;
    event["event"] = "handover";
    event["kind"] = kind;
    event["id"] = id;
    event["direction"] = transport ? transport->GetDirection() : 0;
    event["peer"] = transport ? transport->GetDescription() : "";
    Print(event);
  }

  void Send(const Json::Value& message) {
    Json::Value line;
    line["send"] = message;
    Print(line);
  }

  void ChanInfo(const std::string& chid, const std::string& phase, const char* st,
                const std::string& address) {
    Json::Value info;
    info["cmd"] = "chan_info";
    info["chid"] = chid;
    info["st"] = st;
    info["phase"] = phase;
    if (!address.empty()) info["tcp_addr"] = address;
    Send(info);
  }

  static std::string DottedText(IPv4 address) {
    in_addr raw{};
    raw.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
  }

  // "a.b.c.d:port" with a dotted IPv4 host and a decimal port.
  static bool ParseUDPAddress(const std::string& text, IPv4& address, unsigned short& port) {
    std::string host, digits;
    Net::Tools::SplitHostPort(text, host, digits);
    in_addr raw{};
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &raw) != 1) return false;
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const unsigned long value = std::stoul(digits);
    if (value > 65535) return false;
    address = ntohl(raw.s_addr);
    port = static_cast<unsigned short>(value);
    return true;
  }

  void ConnInfo(const std::string& cid, const std::string& phase, const char* st,
                const char* reason) {
    Json::Value info;
    info["cmd"] = "conn_info";
    info["cid"] = cid;
    info["st"] = st;
    info["reason"] = reason;
    info["phase"] = phase;
    Send(info);
  }

  void HandleUDP(const std::string& cmd, const Json::Value& order) {
    auto log = CV_LOGGER(0);
    if (cmd == "conn_udp") {
      const std::string cid = Core::JsonText(order["cid"]);
      const std::string phase = Core::JsonText(order["phase"]);
      if (order.isMember("udp_addr")) {
        IPv4 address = 0;
        unsigned short peer_port = 0;
        if (!ParseUDPAddress(Core::JsonText(order["udp_addr"]), address, peer_port)) {
          log.Error("Bad addresses in packet: '%s'", Core::JsonCompact(order).c_str());
          return Answer(cmd, cid, "error");
        }
        if (!connector_.ConnectWithUDP(cid, address, peer_port)) {
          log.Error("Connector's ConnectWithUDP failed");
          return Answer(cmd, cid, "error");
        }
        return Answer(cmd, cid, "OK");
      }
      if (udp_local_ == 0) {
        log.Warning("Won't perform any UDP connections until local UDP address will be defined "
                    "by Net::Info.");
        return Answer(cmd, cid, "error");
      }
      if (!connector_.RegisterConnection(cid, order)) {
        log.Error("Unable to register connection '%s'", cid.c_str());
        return Answer(cmd, cid, "error");
      }
      log.Debug("Performing connect with peer connection '%s' with UDP", cid.c_str());
      Answer(cmd, cid, "OK");
      if (!connector_.PrepareUDP2(cid, udp_local_, true)) {
        log.Error("Failed to prepare UDP for connection '%s'", cid.c_str());
        ConnInfo(cid, phase, "disconnected", "tcp_error");
      }
      return;
    }
    const std::string chid = Core::JsonText(order["chid"]);
    if (cmd == "chan_udp_start") {
      if (Core::JsonText(order["peer_nid"]) == node_) return Answer(cmd, chid, "bad_node");
      if (udp_local_ == 0) {
        log.Warning("Unable to start UDP connections: no local UDP address is known yet.");
        return Answer(cmd, chid, "error");
      }
      if (!connector_.RegisterChannel(chid, order)) {
        log.Error("Unable to register channel '%s' (UDP)", chid.c_str());
        return Answer(cmd, chid, "error");
      }
      Answer(cmd, chid, "OK");
      log.Debug("Starting new UDP channel %s ...", chid.c_str());
      if (!connector_.PrepareUDP2(chid, udp_local_, false)) {
        log.Error("Failed to prepare UDP for channel '%s'", chid.c_str());
        ChanInfo(chid, Core::JsonText(order["phase"]), "disconnected", "");
      }
      return;
    }
    // "chan_udp": the punch step of a channel.
    IPv4 address = 0;
    unsigned short peer_port = 0;
    if (!ParseUDPAddress(Core::JsonText(order["udp_addr"]), address, peer_port)) {
      log.Warning("Bad UDP address in cmd: '%s'", Core::JsonCompact(order).c_str());
      return Answer(cmd, chid, "error");
    }
    if (!connector_.ConnectWithUDP(chid, address, peer_port)) {
      log.Error("Connect via UPD cannot be started");
      return Answer(cmd, chid, "error");
    }
    Answer(cmd, chid, "OK");
  }

  void Answer(const std::string& cmd, const std::string& id, const char* err) {
    Json::Value answer;
    answer["answer"] = cmd;
    answer["id"] = id;
    answer["err"] = err;
    Print(answer);
  }

  void Handle(const Json::Value& order) {
    auto log = CV_LOGGER(0);
    const std::string cmd = Core::JsonText(order["cmd"]);
    if (cmd == "conn_accept" || cmd == "conn_tcp") {
      const std::string cid = Core::JsonText(order["cid"]);
      if (!connector_.RegisterConnection(cid, order)) {
        log.Error("Unable to register connection '%s'", cid.c_str());
        return Answer(cmd, cid, "error");
      }
      if (cmd == "conn_accept") return Answer(cmd, cid, "OK");
      Json::Value list(Json::arrayValue);
      for (const auto& address : order["tcp_addr"]) list.append(address);
      return Answer(cmd, cid,
                    connector_.ConnectWithTCP(cid, list, Core::JsonText(order["redid"]))
                        ? "OK"
                        : "tcp_error");
    }
    if (cmd == "chan_accept" || cmd == "chan_tcp") {
      const std::string chid = Core::JsonText(order["chid"]);
      if (Core::JsonText(order["peer_nid"]) == node_) return Answer(cmd, chid, "bad_node");
      if (!connector_.RegisterChannel(chid, order)) {
        log.Error("Unable to register channel '%s'", chid.c_str());
        return Answer(cmd, chid, "error");
      }
      if (cmd == "chan_accept") return Answer(cmd, chid, "OK");
      // Each address once, in order.
      Json::Value list(Json::arrayValue);
      std::vector<std::string> seen;
      for (const auto& address : order["tcp_addr"]) {
        const std::string text = Core::JsonText(address);
        if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
        seen.push_back(text);
        list.append(text);
      }
      return Answer(cmd, chid,
                    connector_.ConnectWithTCP(chid, list, Core::JsonText(order["redid"]))
                        ? "OK"
                        : "tcp_error");
    }
    if (cmd == "conn_stop" || cmd == "chan_stop") {
      const bool channel = cmd == "chan_stop";
      const std::string id = Core::JsonText(order[channel ? "chid" : "cid"]);
      const std::string phase = Core::JsonText(order["phase"]);
      std::string kept;
      if (connector_.IsRegistered(id, kept)) {
        if (channel && phase != kept)
          log.Warning("bad channel phase (expected '%s', got '%s')", kept.c_str(), phase.c_str());
        if (!channel && !phase.empty() && phase != kept)
          log.Warning("bad connection phase (expected %s, got %s)", kept.c_str(), phase.c_str());
        connector_.Cancel(id);
      } else if (channel) {
        ChanInfo(id, phase, "aborted", "");
      } else {
        Json::Value info;
        info["cmd"] = "conn_info";
        info["cid"] = id;
        info["st"] = "aborted";
        info["phase"] = phase;
        const std::string reason = Core::JsonText(order["reason"]);
        if (!reason.empty()) info["reason"] = reason;
        Send(info);
      }
      return Answer(cmd, id, "OK");
    }
    if (cmd == "conn_udp" || cmd == "chan_udp_start" || cmd == "chan_udp")
      return HandleUDP(cmd, order);
    if (cmd == "chan_use")
      return Answer(cmd, Core::JsonText(order["chid"]),
                    connector_.UseChannel(order) ? "OK" : "error");
    if (chat_ && chat_->Order(cmd, order)) return;
    Answer(cmd, "", "not_supported");
  }

  std::string node_;
  IPv4 udp_local_;
  Core::WorkLoop::Ptr loop_;
  Session::DeviceConnector connector_;
  SSL::Context context_;
  std::mutex links_mutex_;
  std::map<std::string, IO::Transport::Ptr> links_;
  std::unique_ptr<ChatHost> chat_;
};

// SHA-256 over a stream of pieces.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context_); }
  void Add(const uint8_t* data, size_t length) { EVP_DigestUpdate(context_, data, length); }
  std::string Hex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, sum, &size);
    std::string text;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
      std::snprintf(two, sizeof two, "%02x", sum[i]);
      text += two;
    }
    return text;
  }

 private:
  EVP_MD_CTX* context_;
};

constexpr size_t kPiece = 256 * 1024;

// `timed` of the bytes took `seconds`.
// `verified`: the unhashed receiver's check of its samples.
void PrintTransfer(const char* event, const std::string& id, uint64_t bytes,
                   const std::string& sha, uint64_t timed, double seconds,
                   const bool* verified = nullptr) {
  Json::Value line;
  line["event"] = event;
  line["id"] = id;
  line["bytes"] = static_cast<Json::UInt64>(bytes);
  line["sha256"] = sha;
  line["mbps"] = seconds > 0 ? static_cast<double>(timed) / 1e6 / seconds : 0.0;
  if (verified) line["verified"] = *verified;
  Print(line);
}

// The unhashed stream of a seed, drawn at its first use. Sends and receives
// run one at a time on the order thread.
const testing::SeededPieces& Pieces(uint32_t seed) {
  static std::map<uint32_t, std::unique_ptr<testing::SeededPieces>> drawn;
  auto& pieces = drawn[seed];
  if (!pieces) pieces = std::make_unique<testing::SeededPieces>(seed, kPiece);
  return *pieces;
}

// With `hashed`, every piece is drawn from the seeded generator and hashed
// as it goes; without, the pieces of a sampled stream drawn before the clock
// starts are sent, so that only the link is timed.
void SendBytes(const IO::Transport::Ptr& link, const std::string& id, uint64_t bytes,
               uint32_t seed, bool hashed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> piece(hashed ? kPiece : 0);
  auto fill = [&](size_t size) {
    for (size_t i = 0; i < size; i += 4) {
      const uint32_t word = generator();
      for (size_t j = 0; j < 4 && i + j < size; ++j) piece[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  };
  const testing::SeededPieces* pieces = hashed ? nullptr : &Pieces(seed);
  Digest digest;
  const auto started = std::chrono::steady_clock::now();
  uint64_t left = bytes;
  for (uint64_t index = 0; left > 0; ++index) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
    const uint8_t* data = piece.data();
    if (hashed) {
      fill(size);
      digest.Add(piece.data(), size);
    } else {
      data = pieces->Piece(index);
    }
    if (link->Send(data, size) != static_cast<int>(size)) break;
    left -= size;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  PrintTransfer("sent", id, bytes - left, hashed ? digest.Hex() : "", bytes - left, seconds);
}

// One block of `size` bytes from the link; false when the link failed.
bool RecvBlock(const IO::Transport::Ptr& link, size_t size, std::vector<uint8_t>* into) {
  struct State {
    Core::Semaphore done;
    bool ok = false;
    std::vector<uint8_t> data;
  };
  auto state = std::make_shared<State>();
  if (!link->RecvExact(size, [state](const uint8_t* data, size_t length, int code) {
        state->ok = code == 0 && length > 0;
        if (state->ok) state->data.assign(data, data + length);
        state->done.Signal();
      }))
    return false;
  state->done.Wait();
  if (into) *into = std::move(state->data);
  return state->ok;
}

void PingPong(const IO::Transport::Ptr& link, const std::string& id, int count, size_t size,
              bool pinger) {
  std::vector<uint8_t> block(size, 0x5A);
  std::vector<double> micros;
  int done = 0;
  for (; done < count; ++done) {
    const auto started = std::chrono::steady_clock::now();
    if (pinger) {
      if (link->Send(block.data(), size) != static_cast<int>(size) || !RecvBlock(link, size, nullptr))
        break;
      micros.push_back(std::chrono::duration<double, std::micro>(
                           std::chrono::steady_clock::now() - started)
                           .count());
    } else {
      if (!RecvBlock(link, size, &block) || link->Send(block.data(), size) != static_cast<int>(size))
        break;
    }
  }
  Json::Value line;
  line["event"] = pinger ? "pinged" : "echoed";
  line["id"] = id;
  line["count"] = done;
  if (pinger && !micros.empty()) {
    std::sort(micros.begin(), micros.end());
    line["p50_us"] = micros[micros.size() / 2];
    line["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  Print(line);
}

// A counter of the namespace's UDP statistics in /proc/net/snmp.
long long UDPCounter(const std::string& name) {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp: ", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string key, value;
    while (names >> key && numbers >> value)
      if (key == name) return std::stoll(value);
  }
  return -1;
}

void PrintStats() {
  timespec cpu{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  long long rss_kb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stoll(line.substr(6));
  Json::Value stats;
  stats["event"] = "stats";
  stats["cpu_s"] = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
  stats["rss_kb"] = static_cast<Json::Int64>(rss_kb);
  stats["udp_rcvbuf_errors"] = static_cast<Json::Int64>(UDPCounter("RcvbufErrors"));
  Print(stats);
}

void RecvBytes(const IO::Transport::Ptr& link, const std::string& id, uint64_t bytes,
               uint32_t seed, bool hashed) {
  struct State {
    Digest digest;
    std::optional<testing::SampledStream> stream;  // unhashed
    uint64_t got = 0;
    Core::Semaphore piece;
    bool failed = false;
  };
  // Unhashed, the pieces to check against are drawn now, before any arrives.
  auto state = std::make_shared<State>();
  if (!hashed) {
    state->stream.emplace(Pieces(seed));
    state->stream->Expect(bytes);
  }
  // Timed from the first piece's arrival, which then does not count: the
  // sender gets its order after this side got its own.
  auto started = std::chrono::steady_clock::now();
  uint64_t first = 0;
  while (state->got < bytes && !state->failed) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(bytes - state->got, kPiece));
    if (!link->RecvExact(size, [state, hashed](const uint8_t* data, size_t length, int code) {
          if (code != 0) {
            state->failed = true;
          } else {
            if (hashed)
              state->digest.Add(data, length);
            else
              state->stream->Keep(state->got, data, length);
            state->got += length;
          }
          state->piece.Signal();
        }))
      break;
    state->piece.Wait();
    if (first == 0 && state->got < bytes) {
      first = state->got;
      started = std::chrono::steady_clock::now();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool verified = !hashed && !state->failed && state->stream->Verify(state->got);
  PrintTransfer("received", id, state->got, hashed ? state->digest.Hex() : "", state->got - first,
                seconds, hashed ? nullptr : &verified);
}

int Run(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.count("--node") || !args.count("--identity")) {
    std::cerr << "usage: corvane-link-driver --node NID --identity FILE [--port P]"
                 " [--udp-local IPV4] [--handshake-ms MS] [--relay-ms MS] [--sync-ms MS] [--tls-ms MS]\n";
    return 2;
  }
  std::ifstream file(args["--identity"]);
  std::stringstream identity;
  identity << file.rdbuf();
  if (const char* level = std::getenv("CORVANE_LINK_DRIVER_LOG")) {
    Core::Logging::AddWriter(Core::Logging::GetStderrWriter(), 0);
    Core::Logging::SetLevel(std::atoi(level), 0);
  }
  SSL::Initialize();
  const SSL::Context context = SSL::CreateContext(identity.str(), "", true);
  if (!context) {
    std::cerr << "corvane-link-driver: unusable identity\n";
    return 1;
  }
  Session::DeviceConnector::Options options;
  if (args.count("--handshake-ms")) options.handshake_ms = std::stoll(args["--handshake-ms"]);
  if (args.count("--relay-ms")) options.relay_reply_ms = std::stoll(args["--relay-ms"]);
  if (args.count("--sync-ms")) options.sync_ms = std::stoll(args["--sync-ms"]);
  if (args.count("--tls-ms")) Net::SetHandshakeTimeout(std::stoll(args["--tls-ms"]));
  in_addr udp_local{};
  if (args.count("--udp-local") &&
      ::inet_pton(AF_INET, args["--udp-local"].c_str(), &udp_local) != 1) {
    std::cerr << "corvane-link-driver: --udp-local takes a dotted IPv4 address\n";
    return 2;
  }
  unsigned short port =
      static_cast<unsigned short>(args.count("--port") ? std::stoi(args["--port"]) : 0);
  {
    DriverSession session(args["--node"], ntohl(udp_local.s_addr), options);
    if (args.count("--chat") && args["--chat"] == "1") session.EnableChat();
    if (!session.Start(context, port)) {
      std::cerr << "corvane-link-driver: cannot listen\n";
      return 1;
    }
    Json::Value ready;
    ready["event"] = "listening";
    ready["port"] = port;
    Print(ready);
    std::string line;
    while (std::getline(std::cin, line)) {
      Json::Value order;
      if (line.empty()) continue;
      if (!Core::ParseJson(line, order) || !order.isObject()) {
        std::cerr << "corvane-link-driver: not a JSON object: " << line << "\n";
        continue;
      }
      const std::string cmd = Core::JsonText(order["cmd"]);
      if (cmd == "quit") break;
      if (cmd == "plain_accept" || cmd == "plain_connect") {
        const std::string id = Core::JsonText(order["id"]);
        int socket = -1;
        if (cmd == "plain_accept") {
          const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          int on = 1;
          ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(static_cast<uint16_t>(Core::JsonInt(order["port"], 0, 0, 65535)));
          Json::Value ready;
          ready["event"] = "plain_listening";
          ready["id"] = id;
          if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener, 1) == 0) {
            Print(ready);
            socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          }
          ::close(listener);
        } else {
          std::string host, port;
          Net::Tools::SplitHostPort(Core::JsonText(order["addr"]), host, port);
          addrinfo hints{};
          hints.ai_socktype = SOCK_STREAM;
          addrinfo* found = nullptr;
          if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0 && found) {
            socket = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (socket >= 0 && ::connect(socket, found->ai_addr, found->ai_addrlen) != 0) {
              ::close(socket);
              socket = -1;
            }
            ::freeaddrinfo(found);
          }
        }
        session.Plain(id, socket, cmd == "plain_accept");
        continue;
      }
      if (cmd == "stats") {
        PrintStats();
        continue;
      }
      if (cmd == "ping" || cmd == "echo") {
        const std::string id = Core::JsonText(order["id"]);
        const auto link = session.Link(id);
        if (!link) {
          Json::Value error;
          error["answer"] = cmd;
          error["id"] = id;
          error["err"] = "no_link";
          Print(error);
        } else {
          PingPong(link, id, static_cast<int>(Core::JsonInt(order["count"], 1000, 1, 1000000)),
                   static_cast<size_t>(Core::JsonInt(order["size"], 96, 1, 1 << 20)),
                   cmd == "ping");
        }
        continue;
      }
      if (cmd == "send" || cmd == "recv") {
        const std::string id = Core::JsonText(order["id"]);
        const auto link = session.Link(id);
        const uint64_t bytes = static_cast<uint64_t>(Core::JsonInt(order["bytes"], 0, 0, INT64_MAX));
        const bool hashed = !(order["hash"].isBool() && !order["hash"].asBool());
        if (!link) {
          Json::Value error;
          error["answer"] = cmd;
          error["id"] = id;
          error["err"] = "no_link";
          Print(error);
        } else if (cmd == "send") {
          SendBytes(link, id, bytes,
                    static_cast<uint32_t>(Core::JsonInt(order["seed"], 1, 0, UINT32_MAX)), hashed);
        } else {
          RecvBytes(link, id, bytes,
                    static_cast<uint32_t>(Core::JsonInt(order["seed"], 1, 0, UINT32_MAX)), hashed);
        }
        continue;
      }
      session.Order(order);
    }
  }
  SSL::Cleanup();
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::Run(argc, argv); }
