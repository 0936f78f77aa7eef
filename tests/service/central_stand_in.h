#pragma once

// Drives testing/central/central.py from a test: its certificates, its
// script lines and what it prints.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "tests/net/tls_support.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {

class CentralStandIn {
 public:
  using ms = std::chrono::milliseconds;
  // Listens on `port` (0: the kernel picks) with a certificate of
  // `common_name` under the test authority.
  explicit CentralStandIn(int port = 0, const std::string& common_name = "corvane central");
  // A stand-in that another program runs and relays: its output lines come
  // prefixed with `prefix`, and script lines are taken with that prefix.
  CentralStandIn(std::unique_ptr<PeerProcess> relaying, const std::string& prefix, int port);
  ~CentralStandIn();

  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  // A script line; waits for the stand-in to have carried it out.
  bool Do(const std::string& line);
  bool Set(const std::string& key, const std::string& value) { return Do("set " + key + " " + value); }
  bool Send(const Json::Value& message);

  // The first printed line from the cursor on, not taken by an earlier call,
  // that begins with `prefix`; it is taken. Lines of other kinds stay to be
  // read, also those printed before it. Empty after `timeout`.
  std::string Next(const std::string& prefix, ms timeout = ms(20000));
  // The same for the node's messages (RECV lines) whose "cmd" is `cmd`, as
  // JSON; null after `timeout`.
  Json::Value NextMessage(const std::string& cmd, ms timeout = ms(20000));
  // The same for the node's answer to the server command tagged `tag`.
  Json::Value NextAnswer(const std::string& tag, ms timeout = ms(20000));
  // True when no line beginning with `prefix` appears for `quiet` after the
  // last line taken (or skipped to); nothing is taken.
  bool QuietFor(const std::string& prefix, ms quiet);
  // Every printed line beginning with `prefix` so far.
  std::vector<std::string> Lines(const std::string& prefix);
  // Skips to the end of what has been printed so far.
  void Skip();
  // Leaves every line up to the last one taken behind, as if read: later
  // calls find only lines printed after it.
  void SkipToLastTaken();

 private:
  void Pump(ms timeout);
  std::vector<std::string> AllLines();
  // The first line from the cursor on, not taken yet, that `match` accepts.
  std::string Take(const std::function<bool(const std::string&)>& match, ms timeout);

  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  int port_ = 0;
  // Lines before the cursor are all taken or skipped; those after it in
  // `taken_` are taken too. `read_to_` is past the last line taken.
  size_t cursor_ = 0;
  size_t read_to_ = 0;
  std::set<size_t> taken_;
  size_t done_from_ = 0;  // script acknowledgements are matched in order
  std::string prefix_;
};

// A node identity (certificate, the test authority, key) of `node`, whose
// certificate's "description" is `hid` unless that is empty.
std::string NodeIdentity(const std::string& node, const std::string& hid, long serial,
                         long valid_from = -3600, long valid_until = 30L * 86400);

}  // namespace corvane::testing
