#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

// A network namespace made for one test, with a name unique to this process,
// removed (with its interfaces) when the object goes. The loopback is up.
class Netns {
 public:
  explicit Netns(const std::string& role);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& Name() const { return name_; }
  // Runs "ip -n <name> <args...>"; true on exit status 0.
  bool Ip(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Runs a program inside the namespace ("ip netns exec").
  int Exec(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // The argument vector that runs `argv` inside the namespace.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;

 private:
  std::string name_;
};

// Moves the calling thread into a namespace while it lives; sockets and
// threads it makes meanwhile belong to that namespace.
class NetnsEnter {
 public:
  explicit NetnsEnter(const Netns& netns);
  // A named namespace someone else made (under /run/netns).
  explicit NetnsEnter(const std::string& name);
  ~NetnsEnter();
  NetnsEnter(const NetnsEnter&) = delete;
  NetnsEnter& operator=(const NetnsEnter&) = delete;
  bool Ok() const { return ok_; }

 private:
  int previous_ = -1;
  bool ok_ = false;
};

// The path of the ip program.
const std::string& IpProgram();

}  // namespace corvane::testing
