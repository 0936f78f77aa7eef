#!/usr/bin/python3
"""The central stand-in's brokering, checked against two fake nodes on
loopback that speak the framed CBOR link and play each order's part.

  central_broker_test.py CENTRAL_PY CA_TOOL CA_DIR
"""
import atexit
import json
import os
import queue
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

import cbor2

CENTRAL, CA_TOOL, CA_DIR = sys.argv[1:4]
TIMEOUT = 30
WORK = tempfile.mkdtemp(prefix="corvane-broker-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)


def issue(name, serial, *dns):
    """A certificate and key under the test authority, made once per name."""
    out = os.path.join(WORK, name.replace(" ", "_") + "-" + serial)
    if not os.path.exists(out + ".pem"):
        subprocess.run([CA_TOOL, "issue", CA_DIR, out, "/CN=" + name, serial, *dns], check=True)
    return out


class Central:
    def __init__(self):
        server = issue("corvane central", "77", "localhost")
        self.process = subprocess.Popen(
            [sys.executable, CENTRAL, "--cert", server + ".pem", "--key", server + ".key",
             "--ca", os.path.join(CA_DIR, "ca.pem"), "--ca-tool", CA_TOOL, "--ca-dir", CA_DIR,
             "--broker"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.expect("READY ").split()[1])

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, prefix):
        deadline = time.monotonic() + TIMEOUT
        passed = []
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(
                    "central: no line starting %r within %d s (stand-in %s); lines passed over: %s"
                    % (prefix, TIMEOUT, "running" if self.process.poll() is None
                       else "ended with %s" % self.process.returncode, passed[-30:])) from None
            if line.startswith("BAD "):
                raise AssertionError("central: %s (waiting for %r)" % (line, prefix))
            if line.startswith(prefix):
                return line
            passed.append(line)

    def do(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        self.expect("DONE " + line.split(" ")[0])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=TIMEOUT)


class FakeNode:
    """One node's server link: logs in, then hands every message to the test."""

    def __init__(self, central, nid, serial, devs=None, addr=None, email="owner@example.test",
                 conns=None):
        self.nid = nid
        ident = issue("node " + nid, serial)
        self.serial = format(int(serial, 0), "X")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(os.path.join(CA_DIR, "ca.pem"))
        context.load_cert_chain(ident + ".pem", ident + ".key")
        context.check_hostname = False
        self.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", central.port)))
        self.messages = queue.Queue()
        self.kept = []
        self.tags = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        hello = self.next("hello")
        assert hello["proto"] == 3, "node %s: hello %s" % (nid, hello)
        self.login = self.send({
            "cmd": "login", "email": email, "hid": "hw-" + nid,
            "app_ver": "1.0", "os": {"name": "Linux", "ver": "6", "bits": 64}, "proto": 3,
            "supported": ["chandev", "keepdev", "subacc"],
            "x_node": dict({"node": {"devs": devs or {}, "addr": addr or {}, "udp": False}},
                           **({"conns": conns} if conns else {}))})
        self.answer = self.reply(self.login)

    def _read(self):
        pending = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.messages.put(None)
                return
            pending += data
            while len(pending) >= 4:
                length = struct.unpack("<I", pending[:4])[0]
                if len(pending) < 4 + length:
                    break
                body, pending = pending[4:4 + length], pending[4 + length:]
                if length == 0:
                    continue
                payload = body[1:] if body[0] == 3 else zlib.decompress(body[1:])
                self.messages.put(cbor2.loads(payload))

    def send(self, message):
        if "tag" not in message and "err" not in message:
            self.tags += 1
            message["tag"] = "n%s-%d" % (self.nid, self.tags)
        payload = cbor2.dumps(message)
        self.sock.sendall(struct.pack("<I", len(payload) + 1) + b"\x03" + payload)
        return message["tag"]

    def ack(self, order, err="OK"):
        reply = {"cmd": order["cmd"], "tag": order["tag"], "err": err}
        for key in ("cid", "chid"):
            if key in order:
                reply[key] = order[key]
                break
        self.send(reply)

    def wait(self, match, what):
        for i, message in enumerate(self.kept):
            if match(message):
                return self.kept.pop(i)
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                message = self.messages.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("node %s: no %s; kept %s" % (self.nid, what, self.kept))
            if message is None:
                raise AssertionError("node %s: link ended waiting for %s" % (self.nid, what))
            if match(message):
                return message
            self.kept.append(message)

    def next(self, cmd):
        return self.wait(lambda m: m.get("cmd") == cmd and "err" not in m, cmd)

    def reply(self, tag, words=("ACK",)):
        """The answer to our request `tag`, passing over the words in `words`."""
        return self.wait(lambda m: m.get("tag") == tag and "err" in m and m["err"] not in words,
                         "answer to " + tag)

    def quiet(self, cmd, seconds=0.3):
        time.sleep(seconds)
        while True:
            try:
                message = self.messages.get_nowait()
            except queue.Empty:
                break
            if message is not None:
                self.kept.append(message)
        return [m for m in self.kept if m.get("cmd") == cmd and "err" not in m]

    def close(self):
        # A shutdown wakes the reader; a close alone would leave the link up
        # while the reader sits in recv. The descriptor is closed only once
        # the reader has ended: a recv after the close could read from a new
        # link's socket that got the same number.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.reader.join(TIMEOUT)
        self.sock.close()


def conns_diff(node):
    """The next account diff that carries connections."""
    def match(m):
        if m.get("cmd") != "inf_acc":
            return False
        accs = m["x_accs"]["accs"]
        return any("conns" in account for account in accs.values())
    return node.wait(match, "inf_acc with conns")["x_accs"]


def conns_of(messages):
    return [m for m in messages
            if any("conns" in account for account in m["x_accs"]["accs"].values())]


DEVICE = {"st": "onl", "info": {"name": "Demo", "kind": "usb"}}


class BrokerTest(unittest.TestCase):
    def setUp(self):
        self.central = Central()
        self.a = FakeNode(self.central, "17", "0x11", devs={"dev-1": DEVICE},
                          addr={"127.0.0.1:5017": True, "127.0.0.1:5999": False})
        self.b = FakeNode(self.central, "42", "0x2A", addr={"127.0.0.1:5042": True})

    def tearDown(self):
        for node in (self.a, self.b):
            node.close()
        self.central.close()

    def connect(self, keepdev=False):
        """B attaches A's device; both nodes play their part. The connection id."""
        a, b = self.a, self.b
        request = b.send({"cmd": "connect_remote_dev", "devid": "dev-1", "nid_server": "17",
                          "nid_client": "42", "zip": "lz4", "restore": False,
                          "keepdev": keepdev})
        self.assertEqual(b.wait(lambda m: m.get("tag") == request, "ACK")["err"], "ACK")
        accept = a.next("conn_accept")
        cid, phase = accept["cid"], accept["phase"]
        members = {"cid", "tag", "cmd", "devid", "nid_server", "nid_client", "phase", "redid",
                   "zip", "restore", "keepdev", "ssl_crt_other"}
        if keepdev:
            members.add("symmetric_key")
        self.assertEqual(set(accept), members)
        self.assertEqual((accept["ssl_crt_other"], accept["redid"], accept["devid"]),
                         (b.serial, "", "dev-1"))
        # The connecting order follows the accepting side's "OK" only.
        self.assertEqual(b.quiet("conn_tcp"), [])
        a.ack(accept)
        tcp = b.next("conn_tcp")
        self.assertEqual(tcp["tcp_addr"], ["127.0.0.1:5017"])
        self.assertEqual((tcp["cid"], tcp["phase"], tcp["ssl_crt_other"]), (cid, phase, a.serial))
        self.assertEqual(tcp.get("symmetric_key"), accept.get("symmetric_key"))
        b.ack(tcp)
        self.assertEqual(a.quiet("conn_share") + b.quiet("conn_add_remote"), [])
        b.send({"cmd": "conn_info", "cid": cid, "st": "connected", "reason": "OK",
                "phase": phase})
        add = b.next("conn_add_remote")
        self.assertEqual((add["cid"], add["phase"]), (cid, phase))
        share = a.next("conn_share")
        # The sharing side may not hold the link yet: asked again.
        a.ack(share, "no_connection_id")
        share = a.next("conn_share")
        a.ack(share)
        self.assertEqual(b.quiet("inf_acc", 0.1), [])
        # Nor may the attaching side (through a relay either reports first).
        b.ack(add, "no_connection_id")
        add = b.next("conn_add_remote")
        self.assertEqual((add["cid"], add["phase"]), (cid, phase))
        b.ack(add)
        for node in (a, b):
            diff = conns_diff(node)
            self.assertTrue(diff["diff"])
            record = diff["accs"][diff["uid"]]["conns"][cid]
            self.assertEqual(record, {"nid_server": "17", "nid_client": "42", "devid": "dev-1",
                                      "link": "direct", "zip": "lz4", "keepdev": keepdev,
                                      "restore": False, "st": "shared"})
        self.assertEqual(b.reply(request)["err"], "OK")
        timing = self.central.expect("TIMING connect " + cid).split()
        self.assertLessEqual(float(timing[3]), float(timing[4]))
        return cid, phase

    def disconnect(self, cid):
        """B disconnects: "conn_stop" to both, obeyed, and B's "OK"."""
        request = self.b.send({"cmd": "disconnect_remote_dev", "cid": cid})
        for node in (self.a, self.b):
            stop = node.next("conn_stop")
            self.assertEqual((stop["cid"], stop["reason"]), (cid, "disconnect"))
            node.ack(stop)
        self.assertEqual(self.b.reply(request)["err"], "OK")

    def test_login_describes_the_account_with_each_nodes_endpoints_and_serial(self):
        self.assertEqual((self.a.answer["nid"], self.b.answer["nid"]), ("17", "42"))
        x_accs = self.b.answer["x_accs"]
        nodes = x_accs["accs"][x_accs["uid"]]["nodes"]
        self.assertEqual(nodes["17"]["st"], "onl")
        self.assertEqual(nodes["17"]["ssl_crt_no"], "11")
        self.assertEqual(nodes["17"]["devs"], {"dev-1": DEVICE})
        self.assertEqual(nodes["17"]["addr"], {"127.0.0.1:5017": True, "127.0.0.1:5999": False})
        self.assertEqual(nodes["42"]["ssl_crt_no"], "2A")
        # A learnt of B's arrival.
        diff = self.a.next("inf_acc")["x_accs"]
        self.assertEqual(diff["accs"][diff["uid"]]["nodes"]["42"]["st"], "onl")

    def test_connection_is_brokered_then_stopped_and_forgotten(self):
        self.a.next("inf_acc")  # B's arrival
        cid, _ = self.connect()
        self.disconnect(cid)
        # One side's end leaves the record; both ends remove it.
        self.b.send({"cmd": "conn_info", "cid": cid, "st": "disconnected", "phase": "x",
                     "duration": 3})
        self.assertEqual(self.a.quiet("inf_acc"), [])
        self.a.send({"cmd": "conn_info", "cid": cid, "st": "disconnected", "phase": "x"})
        for node in (self.a, self.b):
            diff = conns_diff(node)
            self.assertEqual(diff["accs"][diff["uid"]]["conns"],
                             {cid: {"st": "deleted", "nid_server": "17", "nid_client": "42",
                                    "devid": "dev-1"}})
        # The device is free again.
        self.connect()

    def test_a_gone_nodes_connections_end_and_its_peer_is_told(self):
        self.a.next("inf_acc")  # B's arrival
        for gone in ("a", "b"):
            with self.subTest(gone=gone):
                cid, _ = self.connect(keepdev=True)
                node, peer = (self.a, self.b) if gone == "a" else (self.b, self.a)
                node.close()  # as the kernel closes a killed process's socket
                stop = peer.next("conn_stop")
                self.assertEqual((stop["cid"], stop["reason"]), (cid, "drop"))
                peer.ack(stop)
                self.assertEqual(self.central.expect("CONN_STOP "),
                                 "CONN_STOP %s %s OK" % (peer.nid, cid))
                diff = conns_diff(peer)
                self.assertEqual(diff["accs"][diff["uid"]]["conns"][cid]["st"], "deleted")
                # The node comes back: its login names no connection.
                if gone == "a":
                    self.a = FakeNode(self.central, "17", "0x11", devs={"dev-1": DEVICE},
                                      addr={"127.0.0.1:5017": True})
                    again = self.a
                else:
                    self.b = FakeNode(self.central, "42", "0x2A",
                                      addr={"127.0.0.1:5042": True})
                    again = self.b
                account = again.answer["x_accs"]["accs"][again.answer["x_accs"]["uid"]]
                self.assertNotIn(cid, account.get("conns", {}))
                # The peer saw the node go and come back; nothing else waits.
                peer.wait(lambda m: m.get("cmd") == "inf_acc" and m["x_accs"]["accs"][
                    m["x_accs"]["uid"]].get("nodes", {}).get(again.nid, {}).get("st") == "onl",
                    "the node online again")
                peer.kept = [m for m in peer.kept if m.get("cmd") != "inf_acc"]
        # The device is free for a new connection.
        self.connect()

    def test_after_a_crash_a_connection_is_learnt_back_from_the_node_that_reports_it(self):
        self.a.next("inf_acc")  # B's arrival
        cid, phase = self.connect()
        record = {"nid_server": "17", "nid_client": "42", "devid": "dev-1", "link": "direct",
                  "zip": "lz4", "st": "shared"}
        self.central.do("crash")
        for node in (self.a, self.b):
            node.reader.join(TIMEOUT)  # it ends with the link
            self.assertFalse(node.reader.is_alive())
            node.close()
        # No word to either node about the connection; each logs in again
        # listing what it carries, and the server knows nothing of it.
        self.a = FakeNode(self.central, "17", "0x11", devs={"dev-1": DEVICE},
                          addr={"127.0.0.1:5017": True}, conns={cid: record})
        self.b = FakeNode(self.central, "42", "0x2A", addr={"127.0.0.1:5042": True},
                          conns={cid: record})
        for node in (self.a, self.b):
            x_accs = node.answer["x_accs"]
            self.assertNotIn("conns", x_accs["accs"][x_accs["uid"]])
        self.assertEqual(self.b.quiet("conn_stop"), [])
        request = self.b.send({"cmd": "disconnect_remote_dev", "cid": cid})
        self.assertEqual(self.b.reply(request)["err"], "connection_not_found")
        # A report of a connection no login listed teaches nothing.
        self.b.send({"cmd": "conn_info", "cid": "9999", "st": "connected", "reason": "OK",
                     "phase": "p"})
        self.b.send({"cmd": "conn_info", "cid": cid, "st": "connected", "reason": "OK",
                     "phase": phase})
        self.assertEqual(self.central.expect("LEARNED "), "LEARNED %s 42" % cid)
        request = self.b.send({"cmd": "disconnect_remote_dev", "cid": "9999"})
        self.assertEqual(self.b.reply(request)["err"], "connection_not_found")
        # Known again: the device is busy, and a disconnect ends it on both.
        request = self.b.send({"cmd": "connect_remote_dev", "devid": "dev-1", "nid_server": "17",
                               "nid_client": "42", "zip": "lz4"})
        self.assertEqual(self.b.reply(request)["err"], "already_connected")
        self.disconnect(cid)
        # New connections get ids past the learnt one.
        for node in (self.a, self.b):
            node.send({"cmd": "conn_info", "cid": cid, "st": "disconnected", "phase": phase})
        for node in (self.a, self.b):
            conns_diff(node)
        self.assertGreater(int(self.connect()[0]), int(cid))

    def test_an_attempt_with_a_gone_node_fails_node_offline(self):
        self.a.next("inf_acc")
        request = self.b.send({"cmd": "connect_remote_dev", "devid": "dev-1", "nid_server": "17",
                               "nid_client": "42", "zip": "lz4", "restore": False})
        self.a.next("conn_accept")
        self.a.close()
        self.assertEqual(self.b.reply(request)["err"], "node_offline")
        self.a = FakeNode(self.central, "17", "0x11", devs={"dev-1": DEVICE},
                          addr={"127.0.0.1:5017": True})

    def test_refusals(self):
        a, b = self.a, self.b
        cases = [
            ({"devid": "dev-9", "nid_server": "17", "nid_client": "42"}, "device_not_found"),
            ({"devid": "dev-1", "nid_server": "99", "nid_client": "42"}, "node_not_found"),
            ({"devid": "dev-1", "nid_server": "17", "nid_client": "17"}, "bad_parameter"),
            ({"nid_server": "17", "nid_client": "42"}, "bad_parameter"),
        ]
        for members, word in cases:
            with self.subTest(word=word, members=members):
                tag = b.send(dict(members, cmd="connect_remote_dev", zip="no"))
                self.assertEqual(b.reply(tag)["err"], word)
        # A refused order stops the attempt on both sides and reaches the client.
        tag = b.send({"cmd": "connect_remote_dev", "devid": "dev-1", "nid_server": "17",
                      "nid_client": "42", "zip": "no"})
        accept = a.next("conn_accept")
        a.ack(accept)
        b.ack(b.next("conn_tcp"), "tcp_error")
        self.assertEqual(b.reply(tag)["err"], "tcp_error")
        for node in (a, b):
            stop = node.next("conn_stop")
            self.assertEqual(stop["cid"], accept["cid"])
            node.ack(stop)
        # The link ends before both sides started: refused, stopped on both.
        tag = b.send({"cmd": "connect_remote_dev", "devid": "dev-1", "nid_server": "17",
                      "nid_client": "42", "zip": "no"})
        a.ack(a.next("conn_accept"))
        tcp = b.next("conn_tcp")
        b.ack(tcp)
        b.send({"cmd": "conn_info", "cid": tcp["cid"], "st": "connected", "phase": tcp["phase"]})
        b.ack(b.next("conn_add_remote"))
        a.send({"cmd": "conn_info", "cid": tcp["cid"], "st": "disconnected", "phase": tcp["phase"]})
        self.assertEqual(b.reply(tag)["err"], "tcp_error")
        for node in (a, b):
            node.ack(node.wait(lambda m: m.get("cmd") == "conn_stop" and m["cid"] == tcp["cid"],
                               "conn_stop"))
        # A late acknowledgement of the failed attempt changes nothing.
        a.ack(a.wait(lambda m: m.get("cmd") == "conn_share" and m["cid"] == tcp["cid"],
                     "conn_share"))
        self.assertEqual([m for m in b.quiet("x") if m.get("tag") == tag], [])
        self.assertEqual(conns_of(a.quiet("inf_acc")), [])
        # Scripted words, one request each; "silent" acknowledges only.
        self.central.do("set connect_words device_busy,silent")
        first = b.send({"cmd": "connect_remote_dev", "devid": "dev-1", "nid_server": "17",
                        "nid_client": "42", "zip": "no"})
        self.assertEqual(b.reply(first)["err"], "device_busy")
        second = b.send({"cmd": "connect_remote_dev", "devid": "dev-1", "nid_server": "17",
                         "nid_client": "42", "zip": "no"})
        self.assertEqual(b.wait(lambda m: m.get("tag") == second, "ACK")["err"], "ACK")
        self.assertEqual(a.quiet("conn_accept"), [])
        # The list is used up: brokering again.
        self.connect()

    def test_through_a_relay_both_nodes_connect_to_it_with_the_relay_id(self):
        a, b = self.a, self.b
        self.central.do("set relay 127.0.0.1:7777")
        tag = b.send({"cmd": "connect_remote_dev", "devid": "dev-1", "nid_server": "17",
                      "nid_client": "42", "zip": "no"})
        first = a.next("conn_tcp")
        a.ack(first)
        second = b.next("conn_tcp")
        for order in (first, second):
            self.assertEqual((order["tcp_addr"], order["redid"]), (["127.0.0.1:7777"], first["redid"]))
        self.assertTrue(first["redid"])
        b.ack(second)
        # Both ends report the relayed link; the first report moves on.
        for node in (a, b):
            node.send({"cmd": "conn_info", "cid": first["cid"], "st": "connected", "reason": "OK",
                       "phase": first["phase"]})
        b.ack(b.next("conn_add_remote"))
        a.ack(a.next("conn_share"))
        diff = conns_diff(a)
        record = diff["accs"][diff["uid"]]["conns"][first["cid"]]
        self.assertEqual((record["link"], record["redid"]), ("redirector", first["redid"]))
        self.assertEqual(b.reply(tag)["err"], "OK")
        self.assertEqual(a.quiet("conn_share") + b.quiet("conn_add_remote"), [])

    def test_chat_open_brokers_a_channel_put_to_chat_on_both_sides(self):
        a, b = self.a, self.b
        a.next("inf_acc")
        tag = b.send({"cmd": "chat_open", "nid": "17"})
        self.assertEqual(b.reply(tag)["err"], "OK")
        accept = a.next("chan_accept")
        self.assertEqual((accept["peer_nid"], accept["peer_crt"]), ("42", b.serial))
        a.ack(accept)
        tcp = b.next("chan_tcp")
        self.assertEqual((tcp["chid"], tcp["peer_nid"], tcp["peer_crt"], tcp["tcp_addr"]),
                         (accept["chid"], "17", a.serial, ["127.0.0.1:5017"]))
        b.ack(tcp)
        b.send({"cmd": "chan_info", "chid": tcp["chid"], "st": "connected", "phase": tcp["phase"],
                "tcp_addr": "127.0.0.1:5017"})
        use = a.next("chan_use")
        self.assertEqual((use["chid"], use["use"]), (accept["chid"], "chat"))
        a.ack(use, "error")  # not yet handed over: asked again
        a.ack(a.next("chan_use"))
        b.ack(b.next("chan_use"))
        self.assertEqual(b.reply(b.send({"cmd": "chat_open", "nid": "99"}))["err"],
                         "node_not_found")

    def test_reconnect_brokers_one_channel_per_connection(self):
        cid, _ = self.connect(keepdev=True)
        a, b = self.a, self.b
        key = None
        first = b.send({"cmd": "reconnect_dev", "cid": cid})
        accept = a.next("chan_accept")
        # The other side's request joins the channel being brokered.
        second = a.send({"cmd": "reconnect_dev", "cid": cid})
        a.ack(accept)
        tcp = b.next("chan_tcp")
        b.ack(tcp)
        b.send({"cmd": "chan_info", "chid": tcp["chid"], "st": "connected", "phase": tcp["phase"]})
        for node in (a, b):
            use = node.next("chan_use")
            self.assertEqual((use["chid"], use["use"], use["params"]["cid"]),
                             (accept["chid"], "reconnect_dev", cid))
            key = key or use["params"]["symmetric_key"]
            self.assertEqual(use["params"]["symmetric_key"], key)
            node.ack(use)
        self.assertTrue(key)
        self.assertEqual(b.reply(first)["err"], "OK")
        self.assertEqual(a.reply(second)["err"], "OK")
        self.assertEqual(a.quiet("chan_accept") + b.quiet("chan_tcp"), [])
        # Unknown connection; scripted word; silence after the ACK.
        self.assertEqual(b.reply(b.send({"cmd": "reconnect_dev", "cid": "1"}))["err"],
                         "connection_not_found")
        self.central.do("set reconnect error")
        self.assertEqual(b.reply(b.send({"cmd": "reconnect_dev", "cid": cid}))["err"], "error")
        self.central.do("set reconnect silent")
        tag = b.send({"cmd": "reconnect_dev", "cid": cid})
        self.assertEqual(b.wait(lambda m: m.get("tag") == tag, "ACK")["err"], "ACK")
        self.assertEqual([m for m in b.quiet("x") if m.get("tag") == tag], [])

    def test_node_status_and_device_diffs_reach_the_other_node(self):
        a, b = self.a, self.b
        a.next("inf_acc")
        b.send({"cmd": "inf_nod", "x_node": {"diff": True, "node": {
            "devs": {"dev-5": DEVICE}, "addr": {"127.0.0.1:6042": True}}}})
        diff = a.next("inf_acc")["x_accs"]
        node = diff["accs"][diff["uid"]]["nodes"]["42"]
        self.assertEqual(node, {"devs": {"dev-5": DEVICE}, "addr": {"127.0.0.1:6042": True},
                                "st": "onl"})
        self.assertEqual(b.quiet("inf_acc"), [])
        b.send({"cmd": "inf_nod", "x_node": {"diff": True, "node": {"devs": {"dev-5": {"st": "del"}}}}})
        diff = a.next("inf_acc")["x_accs"]
        self.assertEqual(diff["accs"][diff["uid"]]["nodes"]["42"]["devs"], {"dev-5": {"st": "del"}})
        # B's link ends: "off"; a new login: "onl", with what it reported.
        b.close()
        diff = a.next("inf_acc")["x_accs"]
        self.assertEqual(diff["accs"][diff["uid"]]["nodes"]["42"], {"st": "off"})
        self.b = FakeNode(self.central, "42", "0x2A", devs={"dev-6": DEVICE})
        diff = a.next("inf_acc")["x_accs"]
        self.assertEqual(diff["accs"][diff["uid"]]["nodes"]["42"]["st"], "onl")
        self.assertEqual(diff["accs"][diff["uid"]]["nodes"]["42"]["devs"], {"dev-6": DEVICE})
        # Scripted status.
        self.central.do("node 17 off")
        diff = self.b.next("inf_acc")["x_accs"]
        self.assertEqual(diff["accs"][diff["uid"]]["nodes"]["17"], {"st": "off"})

    def test_node_logout_ends_the_nodes_login_as_the_server_does(self):
        a, b = self.a, self.b
        a.next("inf_acc")  # B's arrival
        cid, _ = self.connect()
        # Refused: no node id, an unknown one, a node of another account.
        stranger = FakeNode(self.central, "99", "0x63", email="other@example.test")
        for asker, nid, word in ((b, None, "bad_parameter"), (b, "5", "node_not_found"),
                                 (stranger, "17", "access_denied")):
            request = {"cmd": "node_logout"}
            if nid is not None:
                request["nid"] = nid
            self.assertEqual(asker.reply(asker.send(request))["err"], word, (nid, word))
        stranger.close()
        # A takes itself out: the answer first, then the end of its login.
        tag = a.send({"cmd": "node_logout", "nid": "17"})
        first = a.wait(lambda m: m.get("tag") == tag or m.get("cmd") == "goodbye",
                       "answer or goodbye")
        self.assertEqual((first.get("tag"), first.get("err")), (tag, "OK"))
        goodbye = a.next("goodbye")
        self.assertEqual(goodbye["reason"], "deleted")
        # B sees A deleted, and its connection to A end.
        b.wait(lambda m: m.get("cmd") == "inf_acc" and m["x_accs"]["accs"][
            m["x_accs"]["uid"]].get("nodes", {}).get("17") == {"st": "del"}, "A deleted")
        stop = b.next("conn_stop")
        self.assertEqual((stop["cid"], stop["reason"]), (cid, "drop"))
        b.ack(stop)
        # A's link then ends, as a logged-out node ends it: nothing more.
        a.close()
        self.assertEqual([m for m in b.quiet("inf_acc") if "17" in m["x_accs"]["accs"][
            m["x_accs"]["uid"]].get("nodes", {})], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
