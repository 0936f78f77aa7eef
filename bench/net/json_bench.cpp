// Message-link figures: small request/response round trips per second over
// one TLS connection on loopback (anonymous context, as the local control
// link), and CBOR encode/decode throughput next to libcbor on the same
// documents. libcbor works on its own item trees: its encode starts from a
// prebuilt tree and its decode ends in one, as ours starts from and ends in
// Json::Value. Prints figures; never fails. Any argument makes it a short
// smoke run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cbor.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <json/json.h>

#include "core/logging.h"
#include "core/semaphore.h"
#include "core/work_loop.h"
#include "net/cbor.h"
#include "net/json_connection.h"
#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "net/ssl_transport.h"
#include "tests/support/loopback.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// ---- documents ------------------------------------------------------------

Json::Value StatusMessage() {
  // A small flat message, mostly short strings, where the cost per call weighs more than the cost
  // per byte.
  Json::Value m(Json::objectValue);
  m["cmd"] = "connection_status";
  m["tag"] = "gui-host-1700000000-42";
  m["conn_id"] = Json::UInt64{1234567890123};
  m["state"] = "connected";
  m["recv"] = Json::UInt64(987654321);
  m["sent"] = Json::UInt64(123456789);
  m["speed"] = 12.5;
  m["compression"] = "lz4";
  m["keep"] = true;
  m["dev_id"] = "USB/VID_0781&PID_5567&REV_0100&SN_4C530001230906115225";
  return m;
}

// Two hundred nested records with a two-byte UTF-8 character in each name. The node numbers exceed
// a signed 32-bit integer but still fit an unsigned one, and the ports run from -2 to 1, so both
// signs occur.
Json::Value DeviceList() {
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < 200; ++i) {
    Json::Value d(Json::objectValue);
    d["id"] = "USB/VID_046D&PID_C52B&REV_1201&SN_" + std::to_string(100000 + i);
    d["name"] = "Unifying Receiver \xc3\xa9 " + std::to_string(i);
    d["node"] = Json::UInt64{4000000000} + static_cast<Json::UInt64>(i);
    d["shared"] = i % 2 == 0;
    d["class"] = i % 9;
    d["ports"] = Json::Value(Json::arrayValue);
    for (int p = 0; p < 4; ++p) d["ports"].append(p - 2);
    list.append(d);
  }
  Json::Value m(Json::objectValue);
  m["cmd"] = "device_list";
  m["devices"] = list;
  return m;
}

// A third each of negative integers, unsigned integers and doubles. i = 3 gives -23757, i = 1
// gives 104729000 and i = 2 gives 2 / 7.0. The unsigned ones outgrow 32 bits from i = 43 on
// (4503347000), so several integer widths are exercised.
Json::Value Numbers() {
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < 10000; ++i) {
    if (i % 3 == 0)
      list.append(Json::Int64(-1) * i * 7919);
    else if (i % 3 == 1)
      list.append(static_cast<Json::UInt64>(i) * Json::UInt64{104729000});
    else
      list.append(i / 7.0);
  }
  return list;
}

// ---- the same documents as libcbor trees -----------------------------------

cbor_item_t* UnsignedItem(uint64_t v) {
  // libcbor keeps the width an item was built with, so the narrowest is chosen here to give the
  // shortest encoding: 255 becomes a uint8, 256 a uint16.
  if (v <= 0xFF) return cbor_build_uint8(static_cast<uint8_t>(v));
  if (v <= 0xFFFF) return cbor_build_uint16(static_cast<uint16_t>(v));
  if (v <= 0xFFFFFFFFu) return cbor_build_uint32(static_cast<uint32_t>(v));
  return cbor_build_uint64(v);
}

// CBOR stores a negative number as n, meaning -1 - n; the caller passes that n, so 4 stands for
// -5.
cbor_item_t* NegativeItem(uint64_t n) {
  cbor_item_t* item = UnsignedItem(n);
  cbor_mark_negint(item);
  return item;
}

// Converts recursively. The caller owns the returned item and releases it with cbor_decref, which
// also frees the children held only by it.
cbor_item_t* ToLibcbor(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue:
      return cbor_new_null();
    case Json::booleanValue:
      return cbor_build_bool(v.asBool());
    case Json::intValue:
      // Non-negative signed values take the unsigned form, as CBOR has no separate signed type for
      // them. For -5 the argument is -1 - (-5) = 4; written this way, the smallest 64-bit integer
      // does not overflow either.
      return v.asInt64() >= 0 ? UnsignedItem(v.asUInt64())
                              : NegativeItem(static_cast<uint64_t>(-1 - v.asInt64()));
    case Json::uintValue:
      return UnsignedItem(v.asUInt64());
    case Json::realValue:
      return cbor_build_float8(v.asDouble());
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // Gives the bytes by pointer and end, so a string with a NUL inside keeps its full length.
      v.getString(&begin, &end);
      return cbor_build_stringn(begin, static_cast<size_t>(end - begin));
    }
    case Json::arrayValue: {
      cbor_item_t* array = cbor_new_definite_array(v.size());
      // The array takes a reference of its own. cbor_move gives up ours first, leaving the array
      // as sole owner; without it the element would outlive the tree and leak. The map below does
      // the same for key and value.
      for (const auto& element : v) cbor_array_push(array, cbor_move(ToLibcbor(element)));
      return array;
    }
    case Json::objectValue: {
      cbor_item_t* map = cbor_new_definite_map(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string name = it.name();
        cbor_map_add(map, cbor_pair{cbor_move(cbor_build_stringn(name.data(), name.size())),
                                    cbor_move(ToLibcbor(*it))});
      }
      return map;
    }
  }
  // Each type listed above has returned by now; this covers a value outside them.
  return cbor_new_null();
}

// A smoke run (any argument, as CI gives) only shows that everything works.
bool smoke = false;

// Best of five runs of `iterations` calls, in seconds per call.
double Time(int iterations, const std::function<void()>& call) {
  double best = 1e9;
  // A smoke run makes one pass with a hundredth of the iterations, but at least one, so the
  // division below stays valid.
  if (smoke) iterations = std::max(1, iterations / 100);
  for (int run = 0; run < (smoke ? 1 : 5); ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) call();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / iterations);
  }
  return best;
}

// Encodes once with each library outside the timing, to get the input for decoding and to compare
// the bytes, then times the four operations on the same document.
void CompareCodecs(const char* name, const Json::Value& document) {
  const std::vector<unsigned char> ours = cbor::encode(document);
  cbor_item_t* tree = ToLibcbor(document);
  unsigned char* theirs = nullptr;
  size_t theirs_capacity = 0;
  const size_t theirs_size = cbor_serialize_alloc(tree, &theirs, &theirs_capacity);
  // Scales the calls so that a run handles up to about 2 MB whatever the document's size: 200
  // bytes give 2000000 / 264 = 7575 calls. The 64 limits the count for tiny documents, and the
  // maximum keeps one call for those above 2 MB.
  const int iterations = std::max(1, static_cast<int>(2000000 / (ours.size() + 64)));

  // Volatile, so each result must really be stored and the calls cannot be optimised away.
  volatile size_t sink = 0;
  const double our_encode = Time(iterations, [&] { sink = sink + cbor::encode(document).size(); });
  const double their_encode = Time(iterations, [&] {
    // A fresh buffer is allocated and freed in each call, to match our encode, which returns a new
    // vector each time.
    unsigned char* buffer = nullptr;
    size_t capacity = 0;
    sink = sink + cbor_serialize_alloc(tree, &buffer, &capacity);
    std::free(buffer);
  });
  const double our_decode = Time(iterations, [&] {
    Json::Value value;
    sink = sink + cbor::decode(ours, value, nullptr);
  });
  const double their_decode = Time(iterations, [&] {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(theirs, theirs_size, &result);
    sink = sink + result.read;
    // Freeing the tree belongs to the timed call, just as the Json::Value on our side is destroyed
    // within its own.
    cbor_decref(&item);
  });
  // Both libraries' speeds are based on our size, so their ratio is purely one of times. 200 bytes
  // in 2 microseconds are 100 MB/s.
  const auto mbps = [&](double seconds) { return ours.size() / seconds / 1e6; };
  // The sizes are compared first: std::equal reads as many bytes from `theirs` as `ours` has.
  const bool same = theirs_size == ours.size() && std::equal(ours.begin(), ours.end(), theirs);
  std::printf("%-14s %7zu bytes (libcbor: %s) | encode %8.1f MB/s vs libcbor %8.1f MB/s, "
              "ratio %.2f | decode %8.1f MB/s vs libcbor %8.1f MB/s, ratio %.2f\n",
              name, ours.size(), same ? "same bytes" : "different bytes", mbps(our_encode), mbps(their_encode),
              their_encode / our_encode, mbps(our_decode), mbps(their_decode),
              their_decode / our_decode);
  std::free(theirs);
  cbor_decref(&tree);
}

// ---- round trips -------------------------------------------------------------

void RoundTrips() {
  SSL::Initialize();
  int port = 0;
  const int listener = testing::ListenLoopback(port, 1);
  // The kernel completes the connection into the listener's backlog, so one thread can connect
  // first and accept afterwards.
  const int client = testing::ConnectLoopback(port);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  // Each side of the handshake waits for the other, so the server's runs on another thread while
  // the client's runs here.
  auto serving = std::async(std::launch::async, [server] {
    return IO::CreateSSLTransport("bench:service", server, SSL::CreateContextDH(), true);
  });
  auto client_transport = IO::CreateSSLTransport("bench:client", client, SSL::CreateContextDH(), false);
  auto server_transport = serving.get();
  if (!client_transport || !server_transport) {
    std::printf("round trips: no TLS link\n");
    return;
  }
  auto service_loop = Core::WorkLoop::Create("bench:service");
  auto client_loop = Core::WorkLoop::Create("bench:client");
  service_loop->Launch(1);
  client_loop->Launch(1);
  auto service = JSON::Connection::Create(server_transport, "Control", "gui-bench-");
  auto client_link = JSON::Connection::Create(client_transport, "Daemon", "daemon-bench-");
  // The handler belongs to the connection it answers on; a strong pointer in it could keep that
  // connection alive through itself.
  std::weak_ptr<JSON::Connection> weak_service = service;
  service->Launch(
      [weak_service](const std::string& cmd, const std::string& tag, const Json::Value&) {
        // Sends the request's own tag back, by which the reply is matched to the waiting Request.
        if (auto s = weak_service.lock()) s->Response(cmd, tag, "OK", JSON::Object("state", 1));
      },
      nullptr, service_loop);
  client_link->Launch(nullptr, nullptr, client_loop);

  Core::Semaphore answered;
  // Sends one request and blocks until its reply arrives. Requests never overlap, so the figure
  // shows latency, not how many could be under way at once.
  const auto request = [&] {
    JSON::Object message("cmd", "get_state");
    message["node_id"] = Json::UInt64(42);
    client_link->Request(message, [&answered](const Json::Value&) { answered.Signal(); },
                         nullptr);
    answered.Wait();
  };
  // Two hundred uncounted requests let the connection and both loops settle before the clock
  // starts.
  for (int i = 0; i < 200; ++i) request();
  const auto start = Clock::now();
  int count = 0;
  const auto span = smoke ? std::chrono::milliseconds(100) : std::chrono::milliseconds(2000);
  while (Clock::now() - start < span) {
    request();
    ++count;
  }
  // The time is read again because the last request may run past the span. 5,000 requests in 2 s
  // would print 2500 per second and 400 us each.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("round trips over one TLS loopback connection: %.0f per second (%.1f us each)\n",
              count / seconds, seconds / count * 1e6);
  // Both links are ended while their loops still run; the loops go last.
  client_link->Terminate();
  service->Terminate();
  client_loop->Terminate(false);
  service_loop->Terminate(false);
}

}  // namespace

int main(int argc, char**) {
  // Must be set before the first comparison, since Time and RoundTrips read it.
  smoke = argc > 1;
  // Message log lines cost what a quiet service pays: nothing below errors.
  Core::Logging::SetLevel(Core::Logging::kError, 0);
  CompareCodecs("status message", StatusMessage());
  CompareCodecs("device list", DeviceList());
  CompareCodecs("numbers", Numbers());
  std::printf("(ratio > 1: ours is faster)\n");
  RoundTrips();
  return 0;
}
