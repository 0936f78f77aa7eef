#!/usr/bin/python3
"""A scripted home gateway for the port mapper's tests: SSDP (UDP 1900), a UPnP
device over HTTP and NAT-PMP (UDP 5351), all on one address, each able to
misbehave in the ways a real router cannot be made to.

Usage: gateway.py <script.json> <log file>
Prints "ready" once every socket is bound; logs every request as a JSON line.

Script members (all optional):
  "address": the address to serve on (default 127.0.0.1)
  "ssdp": {"mode": "answer"|"silent", "location": URL (default the device's)}
  "http_port": port of the device (default 49000)
  "description": "normal"|"not_xml"|"no_wan"|"huge"|"huge_head"|"slow"|"chunked"|
                 "foreign_control"|"ppp"
  "external_ip": the address GetExternalIPAddress gives (default 198.18.0.77)
  "soap": {action: [reply, ...]}: replies used in turn, the last one repeats;
          a reply is "ok", a fault code (int) or "garbage"
  "natpmp": {"mode": "silent"|"ok", "public": address,
             "public_reply": "ok"|"short"|"long"|"version"|"opcode"|"error",
             "mapping_reply": the same kinds or "wrong_port", "public_port": int}
"""
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quiet_stop import stop_quietly  # noqa: E402

script = json.load(open(sys.argv[1]))
log_file = open(sys.argv[2], "a", buffering=1)
log_lock = threading.Lock()
ADDRESS = script.get("address", "127.0.0.1")
HTTP_PORT = script.get("http_port", 49000)
WAN = "urn:schemas-upnp-org:service:WANIPConnection:1"


def log(**entry):
    with log_lock:
        log_file.write(json.dumps(entry, sort_keys=True) + "\n")


def description(kind):
    service_type = "urn:schemas-upnp-org:service:WANPPPConnection:1" if kind == "ppp" else WAN
    control = "/ctl/IPConn"
    if kind == "foreign_control":
        control = "http://192.0.2.99:%d/ctl/IPConn" % HTTP_PORT
    if kind == "no_wan":
        service_type = "urn:schemas-upnp-org:service:Layer3Forwarding:1"
    return ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
            "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
            "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1"
            "</serviceType><controlURL>/ctl/L3F</controlURL></service></serviceList>"
            "<deviceList><device><deviceList><device><serviceList><service>"
            "<serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
            "<controlURL>%s</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
            "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>"
            "</device></deviceList></device></root>" % (service_type, control)).encode()


soap_turns = {}
soap_lock = threading.Lock()


def next_reply(action):
    replies = script.get("soap", {}).get(action, ["ok"])
    with soap_lock:
        turn = soap_turns.get(action, 0)
        soap_turns[action] = turn + 1
    return replies[min(turn, len(replies) - 1)]


def soap_ok(action, values):
    inner = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values.items())
    return ("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
            "envelope/\"><s:Body><u:%sResponse xmlns:u=\"%s\">%s</u:%sResponse></s:Body>"
            "</s:Envelope>" % (action, WAN, inner, action)).encode()


def soap_fault(code):
    return ("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
            "envelope/\"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError"
            "</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
            "<errorCode>%d</errorCode><errorDescription>x</errorDescription></UPnPError>"
            "</detail></s:Fault></s:Body></s:Envelope>" % code).encode()


def element(body, name):
    start = body.find("<%s>" % name)
    end = body.find("</%s>" % name)
    return body[start + len(name) + 2:end] if start >= 0 and end > start else None


class Device(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        kind = script.get("description", "normal")
        log(kind="http", method="GET", path=self.path)
        if kind == "huge_head":
            self.send_response(200)
            for i in range(200):
                self.send_header("X-Filler-%d" % i, "f" * 60)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if kind == "chunked":
            body = description("normal")
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            for at in range(0, len(body), 700):
                piece = body[at:at + 700]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        if kind == "not_xml":
            return self.send(200, b"this is { not xml at all")
        if kind == "huge":
            self.send_response(200)
            self.send_header("Content-Length", str(10 * 1024 * 1024))
            self.end_headers()
            try:
                for _ in range(160):
                    self.wfile.write(b"<" * 65536)
            except OSError:
                pass
            return
        if kind == "slow":
            body = description("normal")
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for byte in body[:8]:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        return self.send(200, description(kind))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode(errors="replace")
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        args = {}
        for name in ("NewExternalPort", "NewInternalPort", "NewInternalClient",
                     "NewPortMappingDescription", "NewLeaseDuration", "NewProtocol"):
            value = element(body, name)
            if value is not None:
                args[name] = value
        log(kind="soap", action=action, path=self.path, args=args)
        reply = next_reply(action)
        if reply == "garbage":
            return self.send(200, b"\x00\x01garbage<<<")
        if isinstance(reply, int):
            return self.send(500, soap_fault(reply))
        values = {}
        if action == "GetStatusInfo":
            values = {"NewConnectionStatus": "Connected", "NewLastConnectionError": "ERROR_NONE",
                      "NewUptime": "10"}
        elif action == "GetExternalIPAddress":
            values = {"NewExternalIPAddress": script.get("external_ip", "198.18.0.77")}
        return self.send(200, soap_ok(action, values))


def serve_ssdp():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((ADDRESS, 1900))
    return sock


def ssdp_loop(sock):
    config = script.get("ssdp", {})
    location = config.get("location", "http://%s:%d/rootDesc.xml" % (ADDRESS, HTTP_PORT))
    while True:
        data, peer = sock.recvfrom(2048)
        log(kind="ssdp", request=data.decode(errors="replace"))
        if config.get("mode", "answer") == "silent":
            continue
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:"
                 "device:InternetGatewayDevice:1\r\nUSN: uuid:standin::urn:schemas-upnp-org:"
                 "device:InternetGatewayDevice:1\r\nEXT:\r\nSERVER: standin/1\r\nLOCATION: %s"
                 "\r\n\r\n" % location)
        sock.sendto(reply.encode(), peer)


def natpmp_reply(kind, opcode, body):
    version, code = 0, 0
    if kind == "version":
        version = 1
    if kind == "opcode":
        opcode = 128 + (opcode - 128 + 1) % 3
    if kind == "error":
        code = 3
    packet = struct.pack("!BBHI", version, opcode, code, int(time.time()) & 0xffffffff) + body
    if kind == "short":
        packet = packet[:-3]
    if kind == "long":
        packet += b"\x00" * 8
    return packet


def natpmp_loop(sock):
    config = script.get("natpmp", {})
    while True:
        data, peer = sock.recvfrom(64)
        if len(data) < 2:
            continue
        op = data[1]
        entry = dict(kind="natpmp", op=op)
        if op == 2 and len(data) >= 12:
            private, public, lifetime = struct.unpack("!HHI", data[4:12])
            entry.update(private=private, public=public, lifetime=lifetime)
        log(**entry)
        if config.get("mode", "silent") == "silent":
            continue
        if op == 0:
            body = socket.inet_aton(config.get("public", "198.18.0.88"))
            sock.sendto(natpmp_reply(config.get("public_reply", "ok"), 128, body), peer)
        elif op == 2 and len(data) >= 12:
            kind = config.get("mapping_reply", "ok")
            reply_private = private + 1 if kind == "wrong_port" else private
            granted = config.get("public_port", 40000)
            body = struct.pack("!HHI", reply_private, granted, lifetime)
            sock.sendto(natpmp_reply(kind, 130, body), peer)


def main():
    stop_quietly()
    ssdp = serve_ssdp()
    natpmp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    natpmp.bind((ADDRESS, 5351))
    ThreadingHTTPServer.daemon_threads = True
    http = ThreadingHTTPServer((ADDRESS, HTTP_PORT), Device)
    for target, arg in ((ssdp_loop, ssdp), (natpmp_loop, natpmp)):
        threading.Thread(target=target, args=(arg,), daemon=True).start()
    threading.Thread(target=http.serve_forever, daemon=True).start()
    print("ready", flush=True)
    # Stopped by a signal from the test.
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
