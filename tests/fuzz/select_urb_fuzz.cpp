// Select-configuration and select-interface URBs come from the peer: the
// model built from them must stay inside the URB and the descriptor block.
// Input: one byte of choices (bit 0 x64, bits 1-2 the block, bit 3 a select
// interface after the configuration), then the URB; a third block choice
// takes the descriptor block from the input's tail after a 0xA5 0x5A mark.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "usb/engine/descriptors/descriptor_model.h"

namespace {

// Indexed by the block choices 0 and 1; choices 2 and 3 never reach this array.
const std::vector<std::uint8_t> kBlocks[] = {
    {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x02, 0x08,
     0x06, 0x50, 0x00, 0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x02, 0x02, 0x00,
     0x02, 0x00},
    {0x09, 0x02, 0x32, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA, 0x09, 0x04, 0x00, 0x00, 0x01, 0xFF,
     0x00, 0x00, 0x00, 0x07, 0x05, 0x83, 0x03, 0x10, 0x00, 0x06, 0x09, 0x04, 0x01, 0x00, 0x00,
     0xFF, 0x00, 0x00, 0x00, 0x09, 0x04, 0x01, 0x01, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x07, 0x05,
     0x81, 0x05, 0x00, 0x14, 0x01},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool x64 = data[0] & 1;
  // The two bits give 0 to 3, and both 2 and 3 take the block from the tail. A first byte of 0x0D
  // means x64, choice 2 and a select interface.
  const unsigned choice = (data[0] >> 1) & 3;
  const bool selectInterface = (data[0] & 8) != 0;
  const uint8_t* urbStart = data + 1;
  const uint8_t* urbEnd = data + size;
  std::vector<std::uint8_t> cfg;
  if (choice < 2) {
    cfg = kBlocks[choice];
  } else {
    const uint8_t mark[] = {0xA5, 0x5A};
    // The first mark splits the input: 04 11 22 A5 5A 09 02 gives the URB 11 22 and the block 09
    // 02. Without a mark the search returns urbEnd and the input is dropped.
    const uint8_t* at = std::search(urbStart, urbEnd, mark, mark + 2);
    if (at == urbEnd) return 0;
    cfg.assign(at + 2, urbEnd);
    // Cut only after the block has been copied, since the old end bounds that copy; from here the
    // mark and the tail are no part of the URB.
    urbEnd = at;
    // A block from the input must pass this check before a model is built from it; the two fixed
    // blocks skip it.
    if (tilo_check_config(DescriptorBytes(cfg.data(), cfg.size())) != 0) return 0;
  }

  WUNP_common record;
  record.X64 = x64;
  record.Data = tilo::alloc_buffer_data();
  record.Data.assign(urbStart, static_cast<std::size_t>(urbEnd - urbStart));
  const tilo::Urb urb = tilo::getURB(record, "fuzz");
  if (!urb.valid()) return 0;

  const tilo::usb_config_descriptor block{DescriptorBytes(cfg.data(), cfg.size())};
  tilo::UrbSelectConfiguration select = tilo::asSelectConfiguration(urb);
  (void)tilo::length(select, static_cast<unsigned>(select.countInterfaces()));
  auto config = tilo::ConfigurationDescr::create(select, block, USB_SPEED_HIGH);
  if (!config) return 0;
  // The interface count must follow the descriptor block, whatever number of interfaces the URB
  // claims.
  if (config->interfaces.size() != block.bNumInterfaces()) __builtin_trap();
  (void)config->updateFrom(block);
  (void)config->applyTo(select);
  std::vector<std::uint8_t> out;
  config->asConfigDescriptor(out);
  (void)config->asString();
  for (const auto& iface : config->interfaces) {
    iface->asInterfaceInformation(out, x64);
    for (const auto& ep : iface->endpoints) {
      // A lookup by handle must lead back to the very endpoint object listed under the interface,
      // so two endpoints sharing a handle would trap here.
      if (config->getEndpoint(ep->handle) != ep) __builtin_trap();
    }
  }

  if (selectInterface) {
    const tilo::UrbSelectInterface one = tilo::asSelectInterface(urb);
    (void)tilo::length(one, 0, true);
    auto iface = tilo::InterfaceDescr::create(config, one.interface());
    // The new interface is swapped in only after it has been completed from the configuration's
    // own descriptor; a failed update leaves the configuration as it was.
    if (iface && iface->updateFrom(tilo::usb_config_descriptor{config->getRealConfigDescr()})) {
      auto old = config->replaceIface(iface);
      if (old) {
        for (const auto& ep : old->endpoints) {
          // Once its interface is replaced, an old endpoint's handle must find nothing, or a later
          // transfer could reach an endpoint that is no longer selected.
          if (config->getEndpoint(ep->handle)) __builtin_trap();
        }
      }
      iface->asInterfaceInformation(out, x64);
      iface->asInterfaceDescriptor(out);
    }
  }
  return 0;
}
