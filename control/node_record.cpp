/*
 * Translates the service's JSON records into the form the library's clients see, renaming keys and
 * mapping status words through shared tables. A computer record is converted from the top down:
 * each device in it is converted in turn, along with its USB, serial, connection and invitation
 * parts. Connection status messages take a separate path that shares only the table of connection
 * words. Each function builds a new object and keeps no state, and a source member not named here
 * does not reach the client.
 */
#include "control/node_record.h"

#include "control/word_maps.h"
#include "core/json_text.h"

namespace corvane::control {

namespace {

Json::Value ConvertUsbInfo(const Json::Value& usb) {
  Json::Value out(Json::objectValue);
  // The three numbers are taken together or not at all: [1, 2, 3] gives class 1, sub_class 2 and
  // protocol 3, while an array of two gives none of them.
  const Json::Value& cls = MemberOf(usb, "cls");
  if (cls.isArray() && cls.size() == 3) {
    out["class"] = cls[0];
    out["sub_class"] = cls[1];
    out["protocol"] = cls[2];
  }
  CopyMember(usb, "vid", out, "id_vendor");
  CopyMember(usb, "pid", out, "id_product");
  CopyMember(usb, "rev", out, "id_revision");
  CopyMember(usb, "loc", out, "usb_port");
  return out;
}

Json::Value ConvertConnection(const Json::Value& conn) {
  Json::Value out(Json::objectValue);
  CopyMember(conn, "cid", out, "id_connection");
  CopyMember(conn, "nid_server", out, "id_comp_server");
  CopyMember(conn, "nid_client", out, "id_comp_client");
  CopyMember(conn, "email_client", out, "email_client");
  FlagMember(conn, "restore", out, "reconnect");
  TranslateMember(conn, "zip", words::compression, out, "compress");
  TranslateMember(conn, "st", words::connection_status, out, "status");
  // One word feeds two members. Despite its name "id_redirector" is a flag here: "1" for the link
  // "redirector" and an empty string for another link such as "udp". Without "link" neither member
  // is set.
  if (HasMemberOf(conn, "link")) {
    CompareMember(conn, "link", "udp", out, "is_udp");
    out["id_redirector"] = Core::JsonText(MemberOf(conn, "link")) == "redirector" ? "1" : "";
  }
  return out;
}

Json::Value ConvertDevice(const std::string& id, const Json::Value& device) {
  Json::Value out(Json::objectValue);
  out["id_device"] = id;
  // Only "lok" denies access; any other state word allows it. A device without "st" gets no
  // "access" at all.
  if (HasMemberOf(device, "st"))
    out["access"] = Core::JsonText(MemberOf(device, "st")) == "lok" ? "deny" : "allow";
  const Json::Value& conn = MemberOf(device, "conn");
  // A shared connection outranks the device's own state, but only if it carries a "cid"; otherwise
  // "status" comes from the device's "st".
  if (HasMemberOf(conn, "cid") && Core::JsonText(MemberOf(conn, "st")) == "shared")
    out["status"] = "shared";
  else
    TranslateMember(device, "st", words::device_status, out, "status");
  const Json::Value& info = MemberOf(device, "info");
  CopyMember(info, "nick", out, "description");
  CopyMember(info, "name", out, "name");
  CopyMember(info, "timeout", out, "timeout");
  TranslateMember(info, "kind", words::device_kind, out, "kind");
  if (HasMemberOf(info, "usb")) out["usb_info"] = ConvertUsbInfo(MemberOf(info, "usb"));
  if (HasMemberOf(info, "com")) {
    Json::Value com(Json::objectValue);
    CopyMember(MemberOf(info, "com"), "original_name", com, "original_name");
    out["com_info"] = com;
  }
  if (HasMemberOf(device, "conn")) out["connect_info"] = ConvertConnection(conn);
  // If the member exists, the result has an "invites" array even when the source is empty or no
  // array. Clients can thus tell an empty list from an absent one.
  if (HasMemberOf(device, "invites")) {
    Json::Value invites(Json::arrayValue);
    const Json::Value& source = MemberOf(device, "invites");
    if (source.isArray())
      for (const Json::Value& entry : source) {
        Json::Value invite(Json::objectValue);
        CopyMember(entry, "invid", invite, "id_invite");
        CopyMember(entry, "to", invite, "email");
        TranslateMember(entry, "st", words::invite_status, invite, "status");
        invites.append(invite);
      }
    out["invites"] = invites;
  }
  return out;
}

}  // namespace

// Devices arrive as an object keyed by id and leave as an array, with the key moved into
// "id_device". If "devs" is missing or no object the array is empty, so clients can iterate
// without a check.
Json::Value ConvertNodeRecord(const Json::Value& record) {
  Json::Value out(Json::objectValue);
  CopyMember(record, "nid", out, "id_comp");
  CopyMember(record, "name", out, "comp_name");
  TranslateMember(record, "st", words::computer_status, out, "status");
  if (HasMemberOf(record, "eip"))
    out["external_ip"] = IsTrue(MemberOf(record, "eip")) ? "confirmed" : "none";
  CopyMember(record, "email", out, "email");
  Json::Value devices(Json::arrayValue);
  const Json::Value& devs = MemberOf(record, "devs");
  if (devs.isObject())
    for (const std::string& id : devs.getMemberNames())  // key order
      devices.append(ConvertDevice(id, devs[id]));
  out["devices"] = devices;
  return out;
}

// The message's "tag" is not copied here; the notification handler adds it to the record
// afterwards.
Json::Value ConvertConnectionStatus(const Json::Value& message) {
  Json::Value out(Json::objectValue);
  CopyMember(message, "id_connection", out, "id_connection");
  CopyMember(message, "id_comp", out, "id_comp");
  CopyMember(message, "id_device", out, "id_device");
  FlagMember(message, "auto_connect", out, "service_auto_connect");
  TranslateMember(message, "status", words::connection_status, out, "status");
  // The counters are picked one by one, so a new statistic from the service stays hidden until it
  // is added here. "idle_timeout" appears only if the service sent it.
  if (HasMemberOf(message, "stats")) {
    const Json::Value& stats = MemberOf(message, "stats");
    Json::Value copy(Json::objectValue);
    CopyMember(stats, "kbytes_in", copy, "kbytes_in");
    CopyMember(stats, "kbytes_out", copy, "kbytes_out");
    if (HasMemberOf(stats, "idle_timeout")) {
      Json::Value idle(Json::objectValue);
      CopyMember(MemberOf(stats, "idle_timeout"), "started", idle, "started");
      CopyMember(MemberOf(stats, "idle_timeout"), "seconds", idle, "seconds");
      copy["idle_timeout"] = idle;
    }
    out["stats"] = copy;
  }
  return out;
}

}  // namespace corvane::control
