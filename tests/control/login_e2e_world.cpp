/*
 * Brings up a whole login scene on the loopback: a central server, an account server with a
 * certificate for localhost, and a node that is told both their ports. The starts run in that
 * order because the node's arguments need the ports of the two servers. The first start that fails
 * leaves its text in fault_ and ends the constructor, so the members set up after it stay null. A
 * test therefore checks Fault() before it uses the accessors or calls PointLibraryAtNode().
 */
#include "tests/control/login_e2e_world.h"

#include <signal.h>

#include "core/settings_global.h"
#include "core/system_root.h"
#include "tests/service/control_client.h"

namespace corvane::testing {

LoginE2eWorld::LoginE2eWorld(const std::vector<std::string>& devices) {
  central_ = std::make_unique<CentralStandIn>();
  if (!central_->Started()) {
    fault_ = "the central stand-in did not start";
    return;
  }
  const Issued authority = TestAuthority();
  Request request;
  request.subject = {{"CN", "localhost"}};
  request.dns_names = {"localhost"};
  const Issued server = Issue(authority, request);
  const std::string dir = dir_.Path().string();
  // The file holds the server's certificate first and the authority's after it, the order in which
  // a TLS server presents its chain.
  const std::string cert =
      WriteTemp(dir, "accounts.pem", server.certificate + authority.certificate);
  const std::string key = WriteTemp(dir, "accounts.key", server.key);
  accounts_ = std::make_unique<PeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", LOGIN_E2E_ACCOUNT_SERVER, "--cert", cert, "--key", key, "--salt",
      LOGIN_E2E_HTTPS_SALT, "--accounts", "--account", std::string(kEmail) + ":" + kPassword,
      "--ca-tool", CORVANE_TEST_CA_TOOL, "--ca-dir", TestAuthorityDir()});
  std::string line = accounts_->WaitForLine("PORT ", std::chrono::seconds(20));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // "PORT " is five characters long, so a line of five or fewer carries no number. This also
  // covers the empty line of a failed wait, and it must come before std::stoi, which throws when
  // there are no digits.
  if (line.size() <= 5) {
    fault_ = "the account server did not start";
    return;
  }
  account_port_ = std::stoi(line.substr(5));

  control_port_ = FreeLoopbackPort();
  node_root_ = std::make_unique<ServiceRoot>(Json::Value(Json::objectValue));
  const std::string central_port = std::to_string(central_->Port());
  // The node reaches both servers by the name their certificates carry.
  std::vector<std::string> argv = {LOGIN_E2E_SIM_LAUNCHER, LOGIN_E2E_SIM_PROGRAM,
                                   NodeRoot().string(),
                                   "gui_port=" + std::to_string(control_port_),
                                   "server_host=localhost",
                                   "server_port=" + central_port,
                                   "server_port_alt=" + central_port,
                                   "https_port=" + std::to_string(account_port_)};
  for (const std::string& device : devices) {
    argv.push_back("--device");
    argv.push_back(device);
  }
  node_ = std::make_unique<ServiceProcess>(argv, *node_root_, NodeOutput());
  if (!NodeSays("Control::Host successfully launched")) fault_ = "the node did not start";
}

LoginE2eWorld::~LoginE2eWorld() {
  // After an early end of the constructor there is no node to stop. Otherwise the node is ended
  // and waited for here, while its root directory and both servers still exist.
  if (node_ && node_->Pid() > 0) {
    ::kill(node_->Pid(), SIGTERM);
    node_->WaitExit();
  }
}

void LoginE2eWorld::AccountMode(const std::string& mode) {
  accounts_->WriteInput("mode " + mode + "\n");
  // Waiting for the acknowledgement keeps a request that the caller triggers next from overtaking
  // the mode change.
  accounts_->WaitForLine("DONE");
}

std::vector<std::string> LoginE2eWorld::AccountRequests(size_t count) {
  std::vector<std::string> paths;
  while (paths.size() < count) {
    const std::string line = accounts_->WaitForLine("REQUEST ", std::chrono::seconds(20));
    if (line.empty()) break;
    // A line "REQUEST /nodes/add ..." has its path from index 8 up to the next space at 18, so ten
    // characters are taken. A wait that ends without a line gives the caller a shorter list.
    paths.push_back(line.substr(8, line.find(' ', 8) - 8));
  }
  return paths;
}

std::string LoginE2eWorld::MachineId() const {
  return ReadFile(NodeRoot() / "var/lib/dbus/machine-id");
}

bool LoginE2eWorld::NodeSays(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForText(NodeOutput(), text, timeout);
}

void LoginE2eWorld::PointLibraryAtNode() const {
  const std::filesystem::path root = Core::SystemRoot();
  std::filesystem::create_directories(root / "proc/net");
  // The links lead to the live tables, so sockets opened later show up as well. An entry that is
  // already there is kept, which lets a second call pass.
  for (const char* table : {"proc/net/tcp", "proc/net/tcp6"})
    if (!std::filesystem::exists(root / table))
      std::filesystem::create_symlink(std::filesystem::path("/") / table, root / table);
  Settings::Global::Set("gui_host", "127.0.0.1");
  Settings::Global::Set("gui_port", std::to_string(control_port_));
  Settings::Global::Set("server_host", "localhost");
  Settings::Global::Set("https_port", std::to_string(account_port_));
}

}  // namespace corvane::testing
