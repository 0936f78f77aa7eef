// Chat packets come from the node at the other end of a chat channel: a
// stream of 8-byte headers and bodies fed to the manager's receive path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/json_text.h"
#include "peers/chat_manager.h"
#include "peers/chat_packet.h"

namespace corvane {

namespace {

// A session without a work loop: notifications and checks are refused, so
// every input runs the same way.
class Delegate : public Session::ChatManager::Delegate {
 public:
  Data GetInfo() override { return {}; }
  Core::WorkLoop::Ptr GetWorkLoop() override { return nullptr; }
  SSL::Context GetSSLContext() override { return {}; }
  std::string GetNodeID() const override { return "7"; }
  std::string GetUserTitle() const override { return "fuzz"; }
  Settings::User::Ptr GetUserSettings() const override { return {}; }
  void ChatInformsControlAboutStatus(const std::string&, const std::string&) override {}
  void ChatInformsControlAboutMessage(const std::string&, const Json::Value&) override {}
  void ChatInformsControlAboutHistory(const std::string&, const std::string&,
                                      const Json::Value&) override {}
  bool ChatRequestsMaster(const Json::Value&, Session::ChatManager::OnAcknowledged,
                          Session::ChatManager::OnResponse,
                          Session::ChatManager::OnError) override {
    return false;
  }
  std::string ChatWantsNodeStatus(const std::string&) override { return "onl"; }
  bool IsDataValid() override { return true; }
};

}  // namespace
}  // namespace corvane

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Delegate delegate;
  auto manager = std::make_shared<Session::ChatManager>();
  manager->Launch(&delegate);
  manager->Gui_SendMsg("42", "own", "pending");  // the chat record exists
  size_t offset = 0;
  while (size - offset >= chat::kHeaderSize) {
    const chat::PacketHeader header = chat::DecodeHeader(data + offset);
    offset += chat::kHeaderSize;
    if (header.body_length > chat::kMaxBodyLength) break;
    const size_t length = size - offset < header.body_length ? size - offset : header.body_length;
    if (header.type == chat::kPacketType) {
      manager->Channel_DecodeDataPacket("42", nullptr, data + offset, length);
      // A command we read is written back as the same object.
      const chat::DecodedBody body = chat::DecodeBody(data + offset, length);
      if (body.kind == chat::BodyKind::kCommand) {
        const std::string packet = chat::EncodePacket(body.command);
        const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
        const chat::PacketHeader again = chat::DecodeHeader(bytes);
        if (again.type != chat::kPacketType || again.body_length + chat::kHeaderSize != packet.size())
          __builtin_trap();
        const chat::DecodedBody reread =
            chat::DecodeBody(bytes + chat::kHeaderSize, again.body_length);
        if (reread.kind != chat::BodyKind::kCommand ||
            Core::JsonCompact(reread.command) != Core::JsonCompact(body.command))
          __builtin_trap();
      }
    }
    offset += length;
  }
  std::string status;
  Json::Value history;
  manager->Gui_GetChatHistory("42", status, history);
  manager->Terminate();
  return 0;
}
