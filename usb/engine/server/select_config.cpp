// SELECT_CONFIGURATION and SELECT_INTERFACE: checked against their own
// lengths, turned into the configuration model whose handles later requests
// name, carried out on the device by the back end, and written back.
#include <cstring>

#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/descriptors/descriptor_model.h"
#include "usb/engine/descriptors/raw_descriptors.h"
#include "usb/engine/descriptors/select_urbs.h"
#include "usb/engine/server/server.h"

namespace tilo {
namespace {

using Record = Server::Record;

// The fixed part of a USB configuration descriptor; wTotalLength and bNumInterfaces lie inside it.
constexpr std::size_t kConfigHeader = 9;

// The interface records of a select-configuration URB, walked by their pipe
// counts: the URB's own length for `count` of them, or 0 when a record runs
// past hdr.Length or its Length field disagrees with its pipe count.
std::uint64_t selectConfigurationLength(const UrbSelectConfiguration& urb, unsigned count) {
  // With the Windows x64 layout the first record starts at 40, its header takes 24 bytes and each
  // pipe 24, so one interface with two pipes gives 40 + 24 + 2 * 24 = 112. A count of 0 gives just
  // the offset of the first record.
  const bool x64 = urb.isX64();
  const std::uint64_t end = urb.Length();
  std::uint64_t position = urb.interfacesOffset();
  const std::size_t header = x64 ? UsbdInterfaceInformation::kHeaderX64
                                 : UsbdInterfaceInformation::kHeaderX86;
  const std::size_t pipeSize = x64 ? UsbdPipeInformation::kSizeX64 : UsbdPipeInformation::kSizeX86;
  for (unsigned i = 0; i < count; ++i) {
    if (position + header > end) return 0;
    const auto at = static_cast<std::size_t>(position);
    const std::uint64_t pipes = urb.get32(at + (x64 ? 16 : 12));
    // The pipe count can be any 32-bit value, so the product is formed in 64 bits, where it cannot
    // wrap and slip under the bound below.
    const std::uint64_t length = header + pipes * pipeSize;
    if (position + length > end || urb.get16(at) != length) return 0;
    position += length;
  }
  return position;
}

std::size_t selectInterfacePrefix(bool x64) {
  return x64 ? UrbSelectInterface::kInterfaceX64 : UrbSelectInterface::kInterfaceX86;
}

// Fills a zero-pipe interface record from the model's interface when the
// URB has exactly the room for its endpoints: hdr.Length then, else 0.
std::size_t get_length_case2(UrbSelectInterface& urb, const InterfaceDescr& iface,
                             std::size_t hdrLength) {
  if (iface.endpoints.empty()) return 0;
  UsbdInterfaceInformation info = urb.interface();
  const std::size_t pipes = iface.endpoints.size();
  const std::size_t length = length_interface(pipes, urb.isX64());
  // Tested before anything is written, because the pipes need room inside the URB: two endpoints
  // on x64 take 32 + 24 + 2 * 24 = 104 bytes. The match also keeps length within 16 bits for the
  // cast below, since hdrLength comes from the URB's own 16-bit Length.
  if (selectInterfacePrefix(urb.isX64()) + length != hdrLength) return 0;
  info.setNumberOfPipes(static_cast<std::uint32_t>(pipes));
  info.setLength(static_cast<std::uint16_t>(length));
  if (iface.applyTo(info)) {
    Log::printf(7, "%s: interface %u:%u filled from configuration", "get_length_case2",
                unsigned{info.InterfaceNumber()}, unsigned{info.AlternateSetting()});
    return hdrLength;
  }
  Log::printf(7, "%s: cannot fill interface %u:%u from configuration", "get_length_case2",
              unsigned{info.InterfaceNumber()}, unsigned{info.AlternateSetting()});
  // The count and length set above stay in the URB, but get_length then returns the one-slot
  // length, which by now is known to differ from urb.Length(), so the request is refused.
  return 0;
}

// The hdr.Length a select-interface URB must have.
std::uint64_t get_length(UrbSelectInterface& urb, const ConfigurationDescr* config) {
  const bool x64 = urb.isX64();
  const std::size_t prefix = selectInterfacePrefix(x64);
  UsbdInterfaceInformation info = urb.interface();
  const std::uint64_t pipes = info.NumberOfPipes();
  const std::uint64_t header = x64 ? UsbdInterfaceInformation::kHeaderX64
                                   : UsbdInterfaceInformation::kHeaderX86;
  const std::uint64_t pipeSize = x64 ? UsbdPipeInformation::kSizeX64 : UsbdPipeInformation::kSizeX86;
  const std::uint64_t expected = prefix + header + pipes * pipeSize;
  // A non-zero pipe count decides the length alone, and the caller compares it. With zero pipes, a
  // record that ends right after its header also matches here: 32 + 24 = 56 on x64.
  if (urb.Length() == expected || pipes != 0) return expected;
  // The Windows structure declares one pipe slot, so a sender that uses its plain size sends 80
  // bytes on x64 even with zero pipes.
  const std::uint64_t oneSlot = prefix + header + pipeSize;
  if (urb.Length() == oneSlot) return oneSlot;
  // Zero pipes in any other length pass only if the current configuration knows this interface and
  // setting and its endpoints fill the room exactly.
  if (config != nullptr) {
    if (const auto iface = config->findIface(info.InterfaceNumber(), info.AlternateSetting())) {
      if (std::size_t filled = get_length_case2(urb, *iface, urb.Length())) return filled;
    }
  }
  return oneSlot;
}

}  // namespace

Record Server::urb_select_configuration(Record record) {
  const std::uint32_t irp = record->Irp;
  if (impl::trace_urb()) Log::printf(7, "[S] URB_FUNCTION_SELECT_CONFIGURATION: irp %u", irp);
  Urb found = getURB(*record, "urb_select_configuration");
  if (!found.valid()) return record;
  UrbSelectConfiguration urb = asSelectConfiguration(found);
  const bool x64 = found.isX64();
  const std::size_t hdrLength = found.Length();
  const std::size_t size = record->Data.size();
  const std::size_t interfaces = urb.interfacesOffset();

  // 1: room for the URB's first interface record.
  const bool pointer = urb.ConfigurationDescriptor() != 0;
  // The pointer is only tested for zero; the descriptor itself is read from the bytes after the
  // URB. Without a pointer the URB need only reach its first record.
  std::uint64_t needed = interfaces;
  std::uint16_t firstLength = 0;
  if (pointer) {
    // Length is the record's first two bytes, so they must be present before it is read. Otherwise
    // needed is set past hdrLength and the test below refuses.
    if (hdrLength >= interfaces + 2) {
      firstLength = urb.firstInterface().Length();
      needed = interfaces + firstLength;
    } else {
      needed = std::uint64_t{interfaces} + 2;
    }
  }
  if (hdrLength < needed) {
    Log::printf(3, "[S] hdr.Length(%u) < cfg.size(%zu) - iface.size(%zu) + iface.Length(%u), irp %u",
                unsigned(hdrLength), std::size_t{x64 ? 88u : 60u}, std::size_t{x64 ? 48u : 36u},
                unsigned{firstLength}, irp);
    return makeUrbResponseWrongBufferSize(record, "cfg check #1:");
  }

  // No configuration and nothing after the URB: unconfigure.
  if (!pointer && size == hdrLength) {
    // The model is dropped before the back end is called. A null pointer with bytes after the URB
    // does not come here and is handled as a normal selection.
    setCurrentConfig(nullptr);
    Log::printf(7, "[S] null usb_config_descriptor -> unconfigure device, irp %u", irp);
    return setUrbStatus(record, do_urb_unconfigure_device(record));
  }
  // Also catches a record shorter than hdr.Length, which would make size - hdrLength wrap below.
  if (size < hdrLength + kConfigHeader) return makeUrbResponseWrongBufferSize(record, "cfg check #2:");
  const auto* data = reinterpret_cast<const std::uint8_t*>(record->Data.data());
  const DescriptorBytes block(data + hdrLength, size - hdrLength);
  const usb_config_descriptor config{block};
  // The descriptor must fill the rest of the record exactly: a 112-byte URB with wTotalLength 32
  // needs 144 bytes.
  if (size != hdrLength + std::size_t{config.wTotalLength()}) {
    return makeUrbResponseWrongBufferSize(record, "cfg check #3:");
  }
  if (int rc = tilo_check_config(block)) {
    Log::printf(3, "[S] Wrong usb_config_descriptor, error %d, irp %u", rc, irp);
    return setUrbStatus(record, static_cast<int>(kUsbdInvalidConfigurationDescriptor));
  }
  const std::uint64_t expected = selectConfigurationLength(urb, config.bNumInterfaces());
  if (expected != hdrLength) {
    Log::printf(3, "[S] hdr.Length %u != %zu, bNumInterfaces %d, irp %u", unsigned(hdrLength),
                static_cast<std::size_t>(expected), int{config.bNumInterfaces()}, irp);
    return makeUrbResponseWrongBufferSize(record, "cfg check #4:");
  }

  const auto info = pnpInfo();
  auto model = ConfigurationDescr::create(urb, config, info ? info->speed : USB_SPEED_UNKNOWN);
  // Stored before the null test, so a failed creation also drops the earlier configuration.
  setCurrentConfig(model);
  if (!model) {
    Log::printf(3, "[S] Wrong URB_SELECT_CONFIGURATION, irp %u", irp);
    return setUrbStatus(record, static_cast<int>(kUsbdInvalidConfigurationDescriptor));
  }
  // applyTo works on the URB in place, so what it sets travels back in the answer. If either step
  // fails, the model just stored is withdrawn.
  if (!model->updateFrom(config) || !model->applyTo(urb)) {
    setCurrentConfig(nullptr);
    Log::printf(3, "[S] updateFrom() or applyTo() function failed, irp %u", irp);
    return setUrbStatus(record, static_cast<int>(kUsbdInvalidConfigurationDescriptor));
  }
  if (impl::trace_urb()) Log::printf(7, "[S] %s", model->asString().c_str());
  return setUrbStatus(record, do_urb_select_configuration(record, *model));
}

Record Server::urb_select_interface(Record record) {
  const std::uint32_t irp = record->Irp;
  Urb found = getURB(*record, "urb_select_interface");
  if (!found.valid()) return record;
  UrbSelectInterface urb = asSelectInterface(found);
  const bool x64 = found.isX64();
  const std::size_t hdrLength = found.Length();
  const std::size_t size = record->Data.size();
  UsbdInterfaceInformation info = urb.interface();

  if (impl::trace_urb()) {
    Log::printf(7, "[S] URB_FUNCTION_SELECT_INTERFACE(ifnum %d, altnum %d, pipes %d): buf %zu, irp %u",
                int{info.InterfaceNumber()}, int{info.AlternateSetting()},
                static_cast<int>(info.NumberOfPipes()), size, irp);
    UsbdInterfaceInformation whole;
    static_cast<LayoutView&>(whole) = found.at(urb.interfaceOffset());
    for (std::size_t i = 0; i < whole.NumberOfPipes(); ++i) {
      const std::size_t pipeSize = x64 ? UsbdPipeInformation::kSizeX64 : UsbdPipeInformation::kSizeX86;
      const std::uint64_t at = whole.headerSize() + std::uint64_t{i} * pipeSize;
      // The trace runs before the length checks, so each pipe is tested against the view's
      // available bytes before it is read; too large a pipe count just ends the loop early.
      if (at + pipeSize > whole.available) break;
      UsbdPipeInformation pipe;
      static_cast<LayoutView&>(pipe) = whole.at(static_cast<std::size_t>(at));
      if (pipe.MaximumPacketSize() != 0 || pipe.PipeFlags() != 0) {
        Log::printf(7, "[S] Pipe[%zu]: MaxPacketSize %u, PipeFlags %d", i,
                    unsigned{pipe.MaximumPacketSize()}, static_cast<int>(pipe.PipeFlags()));
      }
    }
  }

  if (size != hdrLength) return makeUrbResponseWrongBufferSize(record, "if check #1:");
  const std::size_t prefix = selectInterfacePrefix(x64);
  const std::size_t header =
      x64 ? UsbdInterfaceInformation::kHeaderX64 : UsbdInterfaceInformation::kHeaderX86;
  // get_length reads the pipe count, so the fixed part of the interface record must be there
  // first.
  if (hdrLength < prefix + header) return makeUrbResponseWrongBufferSize(record, "if check #2:");
  // This copy keeps the model alive through the whole call, even if the back end replaces the
  // current one meanwhile.
  const auto config = currentConfig();
  const std::uint64_t expected = get_length(urb, config.get());
  if (expected != hdrLength) {
    Log::printf(3, "[S] hdr.Length %u != expected %zu, irp %u", unsigned(hdrLength),
                static_cast<std::size_t>(expected), irp);
    return makeUrbResponseWrongBufferSize(record, "if check #2:");
  }
  if (!config || urb.ConfigurationHandle() != config->handle) {
    Log::printf(3, "[S] Wrong configuration handle %#llx, irp %u",
                static_cast<unsigned long long>(urb.ConfigurationHandle()), irp);
    return setUrbStatus(record, static_cast<int>(kUsbdInvalidParameter));
  }
  // get_length may have filled in the pipes, so the view is taken again before the model is built
  // from it.
  info = urb.interface();
  auto iface = InterfaceDescr::create(config, info);
  if (!iface || !iface->updateFrom(usb_config_descriptor{config->getRealConfigDescr()})) {
    Log::printf(3, "[S] updateFrom() function failed, irp %u", irp);
    return setUrbStatus(record, static_cast<int>(kUsbdInvalidParameter));
  }
  // The back end acts first and the model follows only on success; after a failure the old
  // interface stays in the configuration.
  if (int status = do_urb_select_interface(record, *iface)) return setUrbStatus(record, status);
  if (!config->replaceIface(iface)) {
    Log::printf(3, "[S] replaceIface() function failed, irp %u", irp);
    return setUrbStatus(record, static_cast<int>(kUsbdInvalidParameter));
  }
  if (impl::trace_urb()) Log::printf(7, "%s", config->asString().c_str());
  std::vector<std::uint8_t> answer;
  iface->asInterfaceInformation(answer, x64);
  if (answer.empty()) {
    Log::printf(3, "[S] asInterface() function failed, irp %u", irp);
    return setUrbStatus(record, static_cast<int>(kUsbdInvalidParameter));
  }
  // The URB header and configuration handle are kept and the interface record is built anew, so
  // the answer can differ in size from the request. Two pipes give 32 + 72 = 104 bytes on x64.
  const std::size_t keep = x64 ? 32 : 20;
  buffer data = alloc_buffer_data();
  data.assign(record->Data.data(), keep);
  data.append(answer.data(), answer.size());
  auto* bytes = reinterpret_cast<std::uint8_t*>(data.data());
  const auto total = static_cast<std::uint16_t>(data.size());
  // The URB's Length must match the new size; it is stored low byte first, 104 as 68 00 in hex.
  bytes[0] = static_cast<std::uint8_t>(total & 0xFF);
  bytes[1] = static_cast<std::uint8_t>(total >> 8);
  record->Data = data;
  return setUrbStatus(record, static_cast<int>(kUsbdSuccess));
}

}  // namespace tilo
