// Plug-and-play rows of the sharing side, answered from the device facts.
#include "usb/engine/server/pnp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/server/server.h"

namespace tilo {

namespace {

// DEVICE_CAPABILITIES.
constexpr std::size_t kCapabilitiesSize = 64;
// The capabilities row sets or clears these bits in the word at offset 4 and keeps the requester's
// others.
constexpr std::uint32_t kCapRemovable = 1u << 4;
constexpr std::uint32_t kCapUniqueId = 1u << 6;
constexpr std::uint32_t kCapSurpriseRemovalOk = 1u << 9;

// PNP_BUS_INFORMATION: GUID, LegacyBusType, BusNumber.
constexpr std::size_t kBusInformationSize = 24;
constexpr std::uint32_t kPnpBus = 15;

// Lower-case hexadecimal, zero-padded to `width` digits.
std::string hex(unsigned value, int width) {
  // Width is a minimum: hex(0x7, 4) gives "0007", while a longer value keeps all its digits.
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", width, value);
  return text;
}

// Parameters as the 64-bit IO_STACK_LOCATION lays them out.
std::uint32_t param32(const WUNP_common& record, std::size_t offset) {
  // The offset is in bytes but Parameters is an array of 32-bit words, so offset 8 reads
  // Parameters[2]. It should be a multiple of 4, since the division drops the remainder.
  return record.Parameters[offset / 4];
}
// Picks two bytes out of one 32-bit word: offset 8 gives the low half of Parameters[2], offset 10
// shifts the same word right by 16 and gives the high half. A value that crosses into the next
// word is not put together.
std::uint16_t param16(const WUNP_common& record, std::size_t offset) {
  return static_cast<std::uint16_t>(record.Parameters[offset / 4] >> (8 * (offset % 4)));
}

const char* relationName(std::uint32_t type) {
  static const char* const kNames[] = {"BusRelations",        "EjectionRelations",
                                       "PowerRelations",      "RemovalRelations",
                                       "TargetDeviceRelation", "SingleBusRelations",
                                       "TransportRelations"};
  return type < std::size(kNames) ? kNames[type] : "bad getDeviceRelationStr() argument";
}

// The NULs of a multi-string shown as '|', all but the last.
std::string showMultiString(const std::string& text) {
  std::string shown = text;
  for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
    if (shown[i] == '\0') shown[i] = '|';
  }
  if (!shown.empty() && shown.back() == '\0') shown.pop_back();
  return shown;
}

// Decides whether a serial number can serve as a Windows instance ID. "AB 12" fails on the space
// (0x20), "AB-12" passes. When it fails, the instance ID falls back to "1".
bool usableInstanceId(const std::string& serial) {
  if (serial.empty()) return false;
  for (const char c : serial) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7F || c == ',') return false;
  }
  return true;
}

}  // namespace

std::size_t usbdiInterfaceSize(unsigned version, bool x64) {
  // The 64-bit sizes are twice these, so version 3 needs 48 or 96 bytes. The caller turns away
  // versions above 3 before it compares sizes.
  static constexpr std::size_t kX86[] = {32, 36, 40, 48};
  return version < 4 ? (x64 ? 2 * kX86[version] : kX86[version]) : 0;
}

// The first three fields are stored little-endian and read as numbers; the last eight bytes are
// printed in storage order. Bytes 13 6a a9 b1 thus open the text as b1a96a13. The caller must
// supply 16 readable bytes.
std::string formatGuid(const std::uint8_t* g) {
  char text[64];
  std::snprintf(text, sizeof text,
                "%08x-%04x-%04x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x", le::get32(g, 0),
                le::get16(g, 4), le::get16(g, 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  return text;
}

// Lists the IDs from the most specific to the most general, the order in which Windows ranks
// driver matches. Class 8, subclass 6, protocol 0x50 gives USB\Class_08&SubClass_06&Prot_50, then
// the same without the protocol, then USB\Class_08. The NUL that closes the whole list is left to
// pnp_mn_query_id.
std::string make_compatible_ids(const PnPInfo& info) {
  std::string out;
  auto item = [&out](const std::string& text) {
    out += text;
    out.push_back('\0');
  };
  // Placed ahead of the class IDs so that a match on MTP ranks above a match on the class.
  if (info.mtp) item("USB\\MS_COMP_MTP");
  if (info.composite) {
    item("USB\\DevClass_00&SubClass_00&Prot_00");
    item("USB\\DevClass_00&SubClass_00");
    item("USB\\DevClass_00");
    item("USB\\COMPOSITE");
  } else {
    const unsigned cls = info.devClass & 0xFF;
    const unsigned sub = info.devSubClass & 0xFF;
    const unsigned prot = info.devProtocol & 0xFF;
    item("USB\\Class_" + hex(cls, 2) + "&SubClass_" + hex(sub, 2) + "&Prot_" + hex(prot, 2));
    item("USB\\Class_" + hex(cls, 2) + "&SubClass_" + hex(sub, 2));
    item("USB\\Class_" + hex(cls, 2));
  }
  return out;
}

Server::Record Server::pnp_mn_query_remove_device(Record record) {
  return answerSuccess(record, "IRP_MN_QUERY_REMOVE_DEVICE");
}
Server::Record Server::pnp_mn_surprise_removal(Record record) {
  return answerSuccess(record, "IRP_MN_SURPRISE_REMOVAL");
}
Server::Record Server::pnp_mn_device_enumerated(Record record) {
  return answerSuccess(record, "IRP_MN_DEVICE_ENUMERATED");
}

Server::Record Server::pnp_mn_query_stop_device(Record record) {
  if (impl::trace_urb()) {
    Log::printf(7, "[S] IRP_MN_QUERY_STOP_DEVICE, can't stop, irp %u", record->Irp);
  }
  // Failing a query-stop vetoes the stop, so Windows leaves the device started instead of pausing
  // it to reassign resources.
  record->Status = static_cast<std::int32_t>(kStatusUnsuccessful);
  return record;
}

Server::Record Server::pnp_mn_unknown(Record record) {
  if (impl::trace_urb()) {
    Log::printf(7, "[S] Unknown IRP_MN_???, %#02x, irp %u", record->MinorFunction, record->Irp);
  }
  record->Status = static_cast<std::int32_t>(kStatusNotSupported);
  return record;
}

Server::Record Server::pnp_mn_eject(Record record) {
  if (impl::trace_urb()) Log::printf(7, "[S] IRP_MN_EJECT, irp %u", record->Irp);
  return record;
}

Server::Record Server::pnp_mn_set_lock(Record record) {
  if (impl::trace_urb()) {
    // The lock flag is a one-byte BOOLEAN, so the mask drops the three bytes above it. As with
    // eject, the incoming status is returned unchanged.
    Log::printf(7, "[S] IRP_MN_SET_LOCK(%d), irp %u", static_cast<int>(param32(*record, 0) & 0xFF),
                record->Irp);
  }
  return record;
}

#define CORVANE_NOT_SUPPORTED_ROW(row, text) \
  Server::Record Server::row(Record record) { return answerNotSupported(record, text); }
CORVANE_NOT_SUPPORTED_ROW(pnp_mn_stop_device, "IRP_MN_STOP_DEVICE")
CORVANE_NOT_SUPPORTED_ROW(pnp_mn_cancel_stop_device, "IRP_MN_CANCEL_STOP_DEVICE")
CORVANE_NOT_SUPPORTED_ROW(pnp_mn_query_resources, "IRP_MN_QUERY_RESOURCES")
CORVANE_NOT_SUPPORTED_ROW(pnp_mn_query_resource_requirements,
                          "IRP_MN_QUERY_RESOURCE_REQUIREMENTS")
CORVANE_NOT_SUPPORTED_ROW(pnp_mn_filter_resource_requirements,
                          "IRP_MN_FILTER_RESOURCE_REQUIREMENTS")
CORVANE_NOT_SUPPORTED_ROW(pnp_mn_read_config, "IRP_MN_READ_CONFIG")
CORVANE_NOT_SUPPORTED_ROW(pnp_mn_write_config, "IRP_MN_WRITE_CONFIG")
CORVANE_NOT_SUPPORTED_ROW(pnp_mn_device_usage_notification, "IRP_MN_DEVICE_USAGE_NOTIFICATION")
#undef CORVANE_NOT_SUPPORTED_ROW

Server::Record Server::pnp_mn_query_device_relations(Record record) {
  if (impl::trace_urb()) {
    Log::printf(7, "[S] IRP_MN_QUERY_DEVICE_RELATIONS(%s), irp %u",
                relationName(param32(*record, 0)), record->Irp);
  }
  // The relation type matters to the trace alone: whichever list was asked for, the answer is
  // success with no data, so no related devices are reported.
  record->Data.clear();
  record->Status = static_cast<std::int32_t>(kStatusSuccess);
  return record;
}

Server::Record Server::pnp_mn_query_interface(Record record) {
  record->Status = static_cast<std::int32_t>(kStatusInvalidParameter);
  if (record->Data.size() != sizeof(WinGuid)) {
    Log::printf(3, "[S] IRP_MN_QUERY_INTERFACE: buf len %zu != %zu (sizeof(GUID)), irp %u",
                record->Data.size(), sizeof(WinGuid), record->Irp);
    return record;
  }
  // Size and version share one word: Parameters[2] == 0x00030060 means size 96 and version 3,
  // which is the size a 64-bit requester must give for that version.
  const std::size_t size = param16(*record, 8);
  const unsigned version = param16(*record, 10);
  const bool x64 = record->X64;
  // Points into Data, so it must not be used after the resize further down, which may move the
  // buffer.
  const auto* guid = reinterpret_cast<const std::uint8_t*>(record->Data.data());

  bool accepted = false;
  if (std::memcmp(guid, kUsbdiInterfaceGuid.data(), sizeof(WinGuid)) == 0) {
    if (version > 3) {
      Log::printf(3, "[S] IRP_MN_QUERY_INTERFACE: unsupported interface version %d, irp %u",
                  static_cast<int>(version), record->Irp);
    } else {
      if (impl::trace_urb()) {
        Log::printf(7,
                    "[S] IRP_MN_QUERY_INTERFACE(USB_BUS_INTERFACE_USBDI_GUID), Version %d, "
                    "Size %zu, irp %u",
                    static_cast<int>(version), size, record->Irp);
      }
      const std::size_t expected = usbdiInterfaceSize(version, x64);
      accepted = size == expected;
      if (!accepted) {
        Log::printf(3, "[S] Interface ver.%d size is %zu but expected %zu, irp %u",
                    static_cast<int>(version), size, expected, record->Irp);
      }
    }
  } else if (std::memcmp(guid, kUsbcamdInterfaceGuid.data(), sizeof(WinGuid)) == 0) {
    if (version != kUsbcamdVersion200) {
      Log::printf(3,
                  "[S] IRP_MN_QUERY_INTERFACE: unsupported Version(%d), expected "
                  "USBCAMD_VERSION_200(%d), irp %u",
                  static_cast<int>(version), static_cast<int>(kUsbcamdVersion200), record->Irp);
    } else {
      if (impl::trace_urb()) {
        Log::printf(7,
                    "[S] IRP_MN_QUERY_INTERFACE(GUID_USBCAMD_INTERFACE), Version %d, Size %zu "
                    "not supported, irp %u",
                    static_cast<int>(version), size, record->Irp);
      }
      const std::size_t expected = x64 ? 72 : 36;
      accepted = size == expected;
      if (!accepted) {
        Log::printf(3, "[S] Interface ver.%d size is %zu but expected %zu, irp %u",
                    static_cast<int>(version), size, expected, record->Irp);
      }
    }
  } else {
    Log::printf(3, "[S] IRP_MN_QUERY_INTERFACE: unsupported interface GUID {%s}, irp %u",
                formatGuid(guid).c_str(), record->Irp);
  }

  // An unknown GUID, a wrong version and a wrong size all end in the same status; the log line
  // tells them apart.
  record->Status = static_cast<std::int32_t>(accepted ? kStatusSuccess : kStatusNotSupported);
  // The interface's function pointers are of no use across the link: an
  // accepted interface keeps them all-ones, a refused one all zero.
  record->Data.resize(size);
  auto& bytes = record->Data.vector();
  std::fill(bytes.begin(), bytes.end(), static_cast<char>(accepted ? 0xFF : 0x00));
  auto* out = reinterpret_cast<std::uint8_t*>(bytes.data());
  // The size is the requester's and may be smaller than the header: a refused request of size 3
  // gets its Size field back but no Version.
  if (size >= 2) le::put16(out, 0, static_cast<std::uint16_t>(size));
  if (size >= 4) le::put16(out, 2, static_cast<std::uint16_t>(version));
  if (accepted) {
    if (x64) {
      le::put64(out, 4, interfaceContext());
    } else {
      le::put32(out, 4, static_cast<std::uint32_t>(interfaceContext()));
    }
  }
  return record;
}

Server::Record Server::pnp_mn_query_capabilities(Record record) {
  if (impl::trace_urb()) Log::printf(7, "[S] IRP_MN_QUERY_CAPABILITIES, irp %u", record->Irp);
  const std::shared_ptr<const PnPInfo> info = pnpInfo();
  if (!info) {
    record->Status = static_cast<std::int32_t>(kStatusNoSuchDevice);
    return record;
  }
  record->Status = static_cast<std::int32_t>(kStatusUnsuccessful);
  if (record->Data.empty()) {
    Log::printf(3, "[S] IRP_MN_QUERY_CAPABILITIES with empty buffer");
    return record;
  }
  auto* caps = reinterpret_cast<std::uint8_t*>(record->Data.data());
  // Windows has this structure arrive with Size 64, Version 1 and all-ones in Address and
  // UINumber. The length test must stay first, because the reads after it go up to offset 15 and
  // depend on it.
  const bool expected = record->Data.size() == kCapabilitiesSize && le::get16(caps, 0) == 64 &&
                        le::get16(caps, 2) == 1 && le::get32(caps, 8) == 0xFFFFFFFFu &&
                        le::get32(caps, 12) == 0xFFFFFFFFu;
  if (!expected) {
    Log::printf(3, "[S] Unexpected content of DEVICE_CAPABILITIES");
    return record;
  }
  std::uint32_t flags = le::get32(caps, 4) | kCapRemovable | kCapSurpriseRemovalOk;
  // UniqueID promises an instance ID that is unique across the system. Without a serial number the
  // instance ID is the constant "1", so the bit is cleared even if the requester had set it.
  if (info->serial.empty()) {
    flags &= ~kCapUniqueId;
  } else {
    flags |= kCapUniqueId;
  }
  le::put32(caps, 4, flags);
  le::put32(caps, 8, 1);   // Address
  le::put32(caps, 12, 0);  // UINumber
  // Device power state for each system power state, starting at PowerSystemUnspecified: D0 (1)
  // while working, D3 (4) for the sleeping, hibernate and shutdown states. Seven entries from
  // offset 16 end at 44, where SystemWake starts.
  static constexpr std::uint32_t kDeviceState[7] = {0, 1, 4, 4, 4, 4, 4};
  for (std::size_t i = 0; i < 7; ++i) le::put32(caps, 16 + 4 * i, kDeviceState[i]);
  le::put32(caps, 44, 2);  // SystemWake: PowerSystemSleeping1
  le::put32(caps, 48, 1);  // DeviceWake: PowerDeviceD0
  record->Status = static_cast<std::int32_t>(kStatusSuccess);
  return record;
}

Server::Record Server::pnp_mn_query_device_text(Record record) {
  const std::shared_ptr<const PnPInfo> info = pnpInfo();
  // Does not return: without facts the text stays empty, so the record goes back with this status
  // and its data untouched.
  if (!info) record->Status = static_cast<std::int32_t>(kStatusNoSuchDevice);
  const std::uint32_t type = param32(*record, 0);
  const char* typeName = "unknown type";
  std::string text;
  if (type == 0 || type == 1) {
    typeName = type == 0 ? "DeviceTextDescription" : "DeviceTextLocationInformation";
    if (info) text = info->product;
  }
  if (impl::trace_urb()) {
    Log::printf(7, "[S] IRP_MN_QUERY_DEVICE_TEXT(%s, LCID %d), irp %u: '%s'", typeName,
                static_cast<int>(param32(*record, 8)), record->Irp, text.c_str());
  }
  // An empty text leaves the data as it was. Otherwise the NUL is added before the conversion so
  // that it becomes part of the UTF-16 data.
  if (!text.empty()) {
    text.push_back('\0');
    record->clear();
    record->Data = to_utf16le_buffer(text);
  }
  return record;
}

Server::Record Server::pnp_mn_query_id(Record record) {
  record->clear();
  const std::shared_ptr<const PnPInfo> info = pnpInfo();
  if (!info) {
    // The identifiers come from the facts alone; without them the device
    // is gone as far as the requester can tell.
    record->Status = static_cast<std::int32_t>(kStatusNoSuchDevice);
    Log::printf(3, "[S] IRP_MN_QUERY_ID: no device facts, irp %u", record->Irp);
    return record;
  }
  const unsigned vid = info->descriptor.idVendor;
  const unsigned pid = info->descriptor.idProduct;
  const unsigned rev = info->descriptor.bcdDevice;
  // Read after clear(), so this row depends on clear() leaving Parameters in place.
  const std::uint32_t type = param32(*record, 0);
  const char* typeName = "unknown type";
  std::string id;
  switch (type) {
    case 0:
      typeName = "BusQueryDeviceID";
      id = "USB\\Vid_" + hex(vid, 4) + "&Pid_" + hex(pid, 4);
      break;
    case 1:
      typeName = "BusQueryHardwareIDs";
      // The ID with the revision goes first, as the more specific one. Both items end in their own
      // NUL, and the one added after the switch closes the list.
      id = "USB\\Vid_" + hex(vid, 4) + "&Pid_" + hex(pid, 4) + "&Rev_" + hex(rev, 4);
      id.push_back('\0');
      id += "USB\\Vid_" + hex(vid, 4) + "&Pid_" + hex(pid, 4);
      id.push_back('\0');
      break;
    case 2:
      typeName = "BusQueryCompatibleIDs";
      id = make_compatible_ids(*info);
      break;
    case 3:
      typeName = "BusQueryInstanceID";
      id = usableInstanceId(info->serial) ? info->serial : "1";
      break;
    case 4:
      typeName = "BusQueryDeviceSerialNumber";
      id = info->serial;
      break;
    default: break;
  }
  // Ends a single ID, or closes the list for types 1 and 2, where it follows the last item's own
  // NUL. With an unknown type, or an empty serial number for type 4, the data is this one NUL.
  id.push_back('\0');
  record->Data = to_utf16le_buffer(id);
  if (impl::trace_urb()) {
    Log::printf(7, "[S] IRP_MN_QUERY_ID(%s): irp %u, len %zu, %s", typeName, record->Irp,
                id.size(), showMultiString(id).c_str());
  }
  return record;
}

Server::Record Server::pnp_mn_query_bus_information(Record record) {
  if (impl::trace_urb()) Log::printf(7, "[S] IRP_MN_QUERY_BUS_INFORMATION, irp %u", record->Irp);
  record->clear();
  record->Data.resize(kBusInformationSize);
  // Taken after the resize, which may move the bytes. The writes below cover all 24: 16 of GUID, 4
  // of bus type, 4 of bus number.
  auto* out = reinterpret_cast<std::uint8_t*>(record->Data.data());
  std::memcpy(out, kBusTypeUsbGuid.data(), kBusTypeUsbGuid.size());
  le::put32(out, 16, kPnpBus);
  le::put32(out, 20, 0);
  return record;
}

}  // namespace tilo
