#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/engine/core/urb.h"

namespace tilo {

// The control-request URBs of the default pipe (Windows layouts). They share
// one size and place their fields alike; a field's offset in the 64-bit
// layout is 56 more than in the 32-bit one from the setup packet on.
struct ControlUrb {
  static constexpr std::size_t kSizeX64 = 136;
  static constexpr std::size_t kSizeX86 = 80;
  // The largest data stage a setup packet can describe.
  static constexpr std::uint32_t kMaxTransfer = 0xFFFF;

  explicit ControlUrb(const Urb& urb) : view(urb) {}

  std::size_t size() const { return view.isX64() ? kSizeX64 : kSizeX86; }
  std::uint32_t TransferFlags() const { return view.TransferFlags(); }
  void setTransferFlags(std::uint32_t flags) { view.setTransferFlags(flags); }
  std::uint32_t TransferBufferLength() const { return getTransferBufferLength(view); }
  std::uint32_t Timeout() const { return view.get32(view.isX64() ? 56 : 36); }
  std::size_t setupOffset() const { return view.isX64() ? 128 : 72; }
  std::uint8_t Request() const { return view.get8(setupOffset() + 1); }
  std::uint16_t Value() const { return view.get16(setupOffset() + 2); }
  std::uint16_t Index() const { return view.get16(setupOffset() + 4); }
  // The same places under the names of the other kinds.
  std::uint16_t FeatureSelector() const { return Value(); }
  std::uint8_t DescriptorIndex() const { return view.get8(setupOffset() + 2); }
  std::uint8_t DescriptorType() const { return view.get8(setupOffset() + 3); }
  std::uint16_t LanguageId() const { return Index(); }
  std::uint16_t Interface() const { return Index(); }

  Urb view;
};

}  // namespace tilo
