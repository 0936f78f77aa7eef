#pragma once

namespace corvane {

// An account session of the service. Its components are nested classes, each
// defined in a header of its own; they are declared here so that every header
// can name its siblings.
class Session {
 public:
  class Info;
  class DeviceConnector;
  class DeviceConnections;
  class NodesManager;
  class ChatManager;
  class Control;

  virtual ~Session() = default;
};

}  // namespace corvane
