/*
 * Holds the shared, read-only callback bundle behind Crypt and the default parts of NetTranslator.
 * Every accessor also works on an empty bundle.
 */
#include "usb/engine/core/translator.h"

namespace tilo {

// Members go in reverse order: peer name, device name, received record,
// init data.
struct Crypt::Impl {
  Net* net;
  InitData initData;
  WunpReceived wunpReceived;
  NameReceived deviceNameReceived;
  NameReceived peerNameReceived;
};

Crypt::Crypt(Net* net, const InitData& initData, const WunpReceived& wunpReceived,
             const NameReceived& deviceNameReceived, const NameReceived& peerNameReceived)
    : impl_(std::make_shared<const Impl>(
          Impl{net, initData, wunpReceived, deviceNameReceived, peerNameReceived})) {}

Net* Crypt::net() const { return impl_ ? impl_->net : nullptr; }

const Crypt::InitData& Crypt::GetInitData() const {
  // A reference is returned, so the empty function needs static storage. Test the result before
  // calling it: invoking an empty std::function throws.
  static const InitData none;
  return impl_ ? impl_->initData : none;
}

const Crypt::WunpReceived& Crypt::GetWunpReceived() const {
  static const WunpReceived none;
  return impl_ ? impl_->wunpReceived : none;
}

}  // namespace tilo

NetTranslator::~NetTranslator() = default;

// An empty body, so translators override it only if they need the event.
void NetTranslator::closeDevice() {}
