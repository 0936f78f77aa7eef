// The central server's connection and channel orders.
#include "service/master_commands.h"

namespace corvane {

const std::map<std::string, MasterCommandHandler>& ConnectionOrderCommands() {
  static const std::map<std::string, MasterCommandHandler> rows;
  return rows;
}

}  // namespace corvane
