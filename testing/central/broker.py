"""The account model and the link brokering of the central stand-in.

With brokering on, every node that logs in gets its node id from its
certificate's common name ("node <nid>"), joins the account of its login
e-mail and is told about the account's other nodes; the stand-in then brokers
what a node's client asks for:

  connect_remote_dev     ACK; "conn_accept" to the sharing node and
                         "conn_tcp" (the sharing node's announced endpoints,
                         or both to the relay) to the attaching one; after
                         "conn_info" connected, "conn_add_remote" and
                         "conn_share"; after both acknowledgements an
                         "inf_acc" diff with the "conns" record, then OK
  disconnect_remote_dev  "conn_stop" {"reason": "disconnect"} to both, OK
  chat_open              ACK, OK, a channel, then "chan_use" chat to both
  reconnect_dev          ACK; one channel per connection id (a second request
                         joins it), "chan_use" reconnect_dev with the
                         connection's key to both, OK once it is in use

Each "conn_stop" sent prints "CONN_STOP <nid> <cid> <the node's answer>".
Each brokered connection prints "TIMING connect <cid> <ms to conn_info>
<ms to both acknowledgements>"; each "reconnect_dev" request and its final
answer print "RECONNECT ask <cid> <nid> <ms>" and "RECONNECT answer <cid>
<nid> <ms> <word>" (<ms> on the stand-in's monotonic clock). A connection
that both nodes reported ended leaves "conns" ("st" "deleted" in a diff); so
does every connection of a node whose server link ends (a node that is gone
reports nothing more): its peer gets "conn_stop" {"reason": "drop"}, which
closes the connection as a disconnect does but leaves a remembered device to
its automatic reconnection, and the links being brokered for the node fail
with "node_offline". Node links coming and going, and device diffs in "inf_nod",
reach the other nodes of the account as "inf_acc" diffs.

A server that lost its connection table ("crash") learns a connection again
from a node that still carries it: the node's "conn_info" "connected" about a
connection id the stand-in does not know, with the record of that id that the
node's last login listed (x_node "conns"), puts it back as "shared" and prints
"LEARNED <cid> <nid>".

Script settings (central.py "set"): connect_words W1,W2,... answers the next
"connect_remote_dev" requests with these words, one each ("silent": ACK and
nothing more); reconnect broker|silent|<word> answers "reconnect_dev";
chan_seconds N fails a channel attempt not linked within N seconds
("chan_stop" to both, "timeout" to whoever asked for it);
relay HOST:PORT makes connections and channels go through that relay;
learn off learns no connection back (requests about one it lost are answered
"connection_not_found"), learn on (the default) does.
Script commands: node <nid> onl|off|del tells the others of the node's
account that status; a connection record changes with "conn <cid> <json>".
"""
import base64
import json
import os
import sys
import time

# Orders whose acknowledgement may come before the peer's end of the link has
# been handed over are sent again: first after 2 ms, each wait twice the last
# up to 0.2 s, at most RETRIES times (about 9 s in all): a flat 0.2 s put
# that whole wait on every connect that met a hand-over only just behind.
RETRY_FIRST_SECONDS = 0.002
RETRY_LAST_SECONDS = 0.2
RETRIES = 50


def say_timing(cid, begun, linked):
    """How long a brokered connection took: to its "conn_info" connected, and
    to both acknowledgements of the start orders (milliseconds)."""
    now = time.monotonic()
    sys.stdout.write("TIMING connect %s %.3f %.3f\n" % (cid, (linked - begun) * 1e3,
                                                        (now - begun) * 1e3))
    sys.stdout.flush()


def say_stop_answer(nid, cid, word):
    """A node's answer to the "conn_stop" the stand-in sent it."""
    sys.stdout.write("CONN_STOP %s %s %s\n" % (nid, cid, word))
    sys.stdout.flush()


def say_reconnect(what, cid, nid, word=""):
    sys.stdout.write(("RECONNECT %s %s %s %.3f %s" % (what, cid, nid, time.monotonic() * 1e3,
                                                       word)).rstrip() + "\n")
    sys.stdout.flush()


class Node:
    def __init__(self, nid):
        self.nid = nid
        self.link = None
        self.email = ""
        self.serial = ""
        self.name = ""
        self.st = "off"
        self.devs = {}
        self.addr = {}
        self.udp = False
        self.carried = {}  # cid -> record: the connections its last login listed

    def record(self):
        record = {"st": self.st, "name": self.name, "devs": dict(self.devs),
                  "addr": dict(self.addr), "udp": self.udp, "ssl_crt_no": self.serial}
        return record

    def endpoints(self):
        return [text for text, on in self.addr.items() if on]


class Attempt:
    """One brokered link: a device connection or a channel."""

    def __init__(self, kind, number, phase):
        self.kind = kind  # "conn" or "chan"
        self.id = str(number)
        self.phase = phase
        self.accepting = None  # node ids
        self.connecting = None
        self.linked = False
        self.done = False
        self.acks = {}
        self.on_linked = None
        self.on_failed = None


class Connection:
    def __init__(self, cid, request, key):
        self.cid = cid
        self.devid = request.get("devid", "")
        self.nid_server = request.get("nid_server", "")
        self.nid_client = request.get("nid_client", "")
        self.zip = request.get("zip", "lz4")
        self.keepdev = bool(request.get("keepdev", False))
        self.restore = bool(request.get("restore", False))
        self.key = key
        self.ended = set()
        self.st = "connecting"
        self.redid = ""
        self.reconnect = None  # the channel attempt of a pending reconnection
        self.waiting = []  # (link, request) of "reconnect_dev" requests

    def record(self):
        record = {"nid_server": self.nid_server, "nid_client": self.nid_client,
                  "devid": self.devid, "link": "redirector" if self.redid else "direct",
                  "zip": self.zip, "keepdev": self.keepdev, "restore": self.restore,
                  "st": self.st}
        if self.redid:
            record["redid"] = self.redid
        return record


class Broker:
    def __init__(self, central):
        self.central = central
        self.nodes = {}
        self.accounts = {}  # e-mail -> account id
        self.conns = {}
        self.attempts = {}  # id -> Attempt
        self.counter = 7000
        self.phases = 0

    # ---- accounts and nodes

    def setting(self, key):
        return self.central.settings.get(key, "")

    def uid(self, email):
        if email not in self.accounts:
            self.accounts[email] = str(501 + len(self.accounts))
        return self.accounts[email]

    def next_id(self):
        self.counter += 1
        return self.counter

    def next_phase(self):
        self.phases += 1
        return f"ph{self.phases}"

    def node_of(self, link):
        node = self.nodes.get(link.nid)
        return node if node and node.link is link else None

    def account_nodes(self, email):
        return {nid: node for nid, node in self.nodes.items() if node.email == email}

    def login(self, link, message):
        """Takes the node in; its node id and the account data of its answer."""
        nid = link.cn[5:] if link.cn.startswith("node ") else self.setting("nid")
        link.nid = nid
        email = str(message.get("email", ""))
        node = self.nodes.setdefault(nid, Node(nid))
        if node.link and node.link.alive and node.link is not link:
            self.central.close(node.link)
        node.link = link
        node.email = email
        node.serial = link.serial
        node.name = link.cn
        node.st = "onl"
        x_node = message.get("x_node") if isinstance(message.get("x_node"), dict) else {}
        body = x_node.get("node") if isinstance(x_node.get("node"), dict) else {}
        node.devs = dict(body.get("devs") or {})
        node.addr = {k: bool(v) for k, v in (body.get("addr") or {}).items()}
        node.udp = bool(body.get("udp"))
        conns = x_node.get("conns")
        node.carried = {str(k): v for k, v in conns.items() if isinstance(v, dict)} \
            if isinstance(conns, dict) else {}
        self.diff(email, {"nodes": {nid: node.record()}}, skip=nid)
        return nid, self.account_data(email)

    def account_data(self, email):
        uid = self.uid(email)
        account = {"email": email, "lvl": 1,
                   "nodes": {nid: node.record() for nid, node in self.account_nodes(email).items()}}
        conns = {cid: c.record() for cid, c in self.conns.items()
                 if c.nid_server in account["nodes"] or c.nid_client in account["nodes"]}
        if conns:
            account["conns"] = conns
        return {"uid": uid, "accs": {uid: account}}

    def diff(self, email, account, skip=None):
        """An "inf_acc" diff of the account to its live nodes (but `skip`)."""
        uid = self.uid(email)
        x_accs = {"diff": True, "uid": uid, "accs": {uid: account}}
        for nid, node in self.account_nodes(email).items():
            if nid != skip and node.link and node.link.alive:
                self.central.send(node.link, {"cmd": "inf_acc", "x_accs": x_accs})

    def forget(self):
        """A restart without memory: the nodes' links are gone and no
        connection or attempt is known any more; accounts and nodes stay."""
        self.conns = {}
        self.attempts = {}
        for node in self.nodes.values():
            node.link = None
            node.st = "off"
            node.carried = {}

    def learn(self, link, cid):
        """A connection the node says stands, known only from its login."""
        node = self.node_of(link)
        record = node.carried.get(cid) if node else None
        if not record or node.nid not in (record.get("nid_server"), record.get("nid_client")):
            return False
        conn = Connection(cid, record, "")
        conn.redid = record.get("redid", "") if record.get("link") == "redirector" else ""
        conn.st = "shared"
        self.conns[cid] = conn
        if cid.isdigit():
            self.counter = max(self.counter, int(cid))
        sys.stdout.write("LEARNED %s %s\n" % (cid, node.nid))
        sys.stdout.flush()
        return True

    def link_ended(self, link):
        node = self.nodes.get(getattr(link, "nid", None))
        if not node or node.link is not link:
            return
        node.link = None
        node.st = "off"
        self.diff(node.email, {"nodes": {node.nid: {"st": "off"}}})
        self.end_connections_of(node.nid)

    def end_connections_of(self, nid):
        """A node that is gone takes its connections with it."""
        for attempt in [a for a in self.attempts.values() if nid in (a.accepting, a.connecting)]:
            self.fail(attempt, "node_offline")
        for conn in [c for c in self.conns.values() if nid in (c.nid_server, c.nid_client)]:
            peer = conn.nid_client if nid == conn.nid_server else conn.nid_server
            self.order(peer, {"cmd": "conn_stop", "cid": conn.cid, "reason": "drop",
                              "phase": ""},
                       lambda word, peer=peer, cid=conn.cid: say_stop_answer(peer, cid, word))
            self.drop(conn)

    def may_delete(self, link, nid):
        """The word for `link`'s request to take node `nid` out of its account."""
        node, asker = self.nodes.get(nid), self.node_of(link)
        if not node:
            return "node_not_found"
        if not asker or asker.email != node.email:
            return "access_denied"
        return "OK"

    def delete_node(self, nid):
        """Node `nid` leaves its account: the others see it "del", its
        connections end, and the end of its link changes nothing more."""
        node = self.nodes.get(nid)
        if not node:
            return
        node.st = "del"
        self.diff(node.email, {"nodes": {nid: {"st": "del"}}}, skip=nid)
        self.end_connections_of(nid)
        del self.nodes[nid]

    def node_status(self, nid, st):
        node = self.nodes.get(nid)
        if node:
            node.st = st
            self.diff(node.email, {"nodes": {nid: {"st": st}}})

    def inf_nod(self, link, message):
        node = self.node_of(link)
        x_node = message.get("x_node")
        if not node or not isinstance(x_node, dict):
            return
        body = x_node.get("node") if isinstance(x_node.get("node"), dict) else {}
        change = {}
        if isinstance(body.get("devs"), dict):
            for devid, dev in body["devs"].items():
                if isinstance(dev, dict) and dev.get("st") == "del":
                    node.devs.pop(devid, None)
                else:
                    node.devs[devid] = dev
            change["devs"] = body["devs"]
        if isinstance(body.get("addr"), dict):
            for text, on in body["addr"].items():
                node.addr[text] = bool(on)
            change["addr"] = body["addr"]
        if "udp" in body:
            node.udp = bool(body["udp"])
            change["udp"] = node.udp
        if change:
            change["st"] = node.st
            self.diff(node.email, {"nodes": {node.nid: change}}, skip=node.nid)

    # ---- brokering a link

    def live(self, nid):
        node = self.nodes.get(nid)
        return node if node and node.link and node.link.alive else None

    def order(self, nid, message, on_answer):
        """Sends an order to the node; `on_answer(word)` gets its final word."""
        node = self.live(nid)
        if not node:
            on_answer("node_offline")
            return

        def answered(reply):
            word = reply.get("err")
            if word == "ACK":
                return False
            on_answer(word)
            return True

        self.central.request(node.link, dict(message), answered)

    def order_retrying(self, nid, message, on_answer, retry_words, tries=RETRIES,
                       wait=RETRY_FIRST_SECONDS):
        """As order; an answer in `retry_words` sends it again a little later
        (the node may not have taken its end of the link over yet)."""
        def answered(word):
            if word in retry_words and tries > 0:
                self.central.later(wait, lambda: self.order_retrying(
                    nid, message, on_answer, retry_words, tries - 1,
                    min(wait * 2, RETRY_LAST_SECONDS)))
            else:
                on_answer(word)
        self.order(nid, message, answered)

    def start_attempt(self, attempt, accepting, connecting, members, on_linked, on_failed):
        """Brokers one link: "*_accept" to `accepting`, "*_tcp" to `connecting`."""
        attempt.accepting, attempt.connecting = accepting, connecting
        attempt.on_linked, attempt.on_failed = on_linked, on_failed
        self.attempts[attempt.id] = attempt
        kind = attempt.kind
        relay = self.setting("relay")

        def orders(nid, peer, connect):
            message = dict(members(nid, peer))
            message["phase"] = attempt.phase
            message["redid"] = str(attempt.id) if relay and relay != "-" else ""
            if connect or message["redid"]:
                message["cmd"] = f"{kind}_tcp"
                message["tcp_addr"] = [relay] if message["redid"] else self.nodes[peer].endpoints()
            else:
                message["cmd"] = f"{kind}_accept"
            return message

        def second(word):
            if word != "OK":
                self.fail(attempt, word)

        def first(word):
            if word != "OK":
                self.fail(attempt, word)
                return
            self.order(connecting, orders(connecting, accepting, True), second)

        self.order(accepting, orders(accepting, connecting, False), first)
        bound = self.setting("chan_seconds")
        if kind == "chan" and bound not in ("", "-"):
            self.central.later(float(bound), lambda: None if attempt.linked
                               else self.fail(attempt, "timeout"))

    def fail(self, attempt, word):
        if attempt.done:
            return
        attempt.done = True
        self.attempts.pop(attempt.id, None)
        for nid in (attempt.accepting, attempt.connecting):
            if self.live(nid):
                stop = {"cmd": f"{attempt.kind}_stop", "phase": attempt.phase}
                stop["cid" if attempt.kind == "conn" else "chid"] = attempt.id
                if attempt.kind == "conn":
                    stop["reason"] = "abort"
                self.order(nid, stop, lambda _: None)
        if attempt.on_failed:
            attempt.on_failed(word)

    def linked(self, attempt, st):
        """A node's "conn_info"/"chan_info" about the attempt."""
        if attempt.done or attempt.linked:
            return
        if st == "connected":
            attempt.linked = True
            attempt.on_linked()
        else:
            self.fail(attempt, "tcp_error")

    def conn_info(self, link, message):
        cid = str(message.get("cid", ""))
        st = message.get("st")
        attempt = self.attempts.get(cid)
        if attempt and attempt.kind == "conn" and st in ("connected", "disconnected"):
            self.linked(attempt, st)
            if st == "connected":
                return
        if attempt and attempt.kind == "conn" and st == "disconnected":
            # The link ended before both sides started: the attempt failed.
            self.fail(attempt, "tcp_error")
            return
        conn = self.conns.get(cid)
        if not conn and not attempt and st == "connected":
            if self.setting("learn") != "off":
                self.learn(link, cid)
            return
        if conn and st == "disconnected":
            conn.ended.add(getattr(link, "nid", ""))
            if {conn.nid_server, conn.nid_client} <= conn.ended:
                self.drop(conn)

    def chan_info(self, link, message):
        attempt = self.attempts.get(str(message.get("chid", "")))
        if attempt and attempt.kind == "chan" and message.get("st") in ("connected", "disconnected"):
            self.linked(attempt, message.get("st"))

    def drop(self, conn):
        if self.conns.pop(conn.cid, None) is None:
            return
        conn.st = "deleted"
        record = {"st": "deleted", "nid_server": conn.nid_server, "nid_client": conn.nid_client,
                  "devid": conn.devid}
        for email in {self.nodes[n].email for n in (conn.nid_server, conn.nid_client)
                      if n in self.nodes}:
            self.diff(email, {"conns": {conn.cid: record}})

    def conn_diff(self, conn):
        for email in {self.nodes[n].email for n in (conn.nid_server, conn.nid_client)
                      if n in self.nodes}:
            self.diff(email, {"conns": {conn.cid: conn.record()}})

    # ---- requests of the nodes

    def connect_remote_dev(self, link, message):
        words = [w for w in self.setting("connect_words").split(",") if w and w != "-"]
        if words:
            self.central.settings["connect_words"] = ",".join(words[1:])
            self.central.answer(link, message, "ACK")
            if words[0] != "silent":
                self.central.answer(link, message, words[0])
            return
        server, client = message.get("nid_server"), message.get("nid_client")
        devid = message.get("devid")
        if not all(isinstance(v, str) and v for v in (server, client, devid)) or server == client:
            self.central.answer(link, message, "bad_parameter")
            return
        if server not in self.nodes or client not in self.nodes:
            self.central.answer(link, message, "node_not_found")
            return
        if not self.live(server) or not self.live(client):
            self.central.answer(link, message, "node_offline")
            return
        if devid not in self.nodes[server].devs:
            self.central.answer(link, message, "device_not_found")
            return
        if any(c.nid_server == server and c.devid == devid for c in self.conns.values()):
            self.central.answer(link, message, "already_connected")
            return
        self.central.answer(link, message, "ACK")
        begun = time.monotonic()
        cid = str(self.next_id())
        key = base64.b64encode(os.urandom(32)).decode() if message.get("keepdev") else ""
        conn = Connection(cid, message, key)
        self.conns[cid] = conn
        attempt = Attempt("conn", cid, self.next_phase())
        conn.redid = attempt.id if self.setting("relay") not in ("", "-") else ""

        def members(nid, peer):
            order = {"cid": cid, "devid": devid, "nid_server": server, "nid_client": client,
                     "zip": conn.zip, "restore": conn.restore, "keepdev": conn.keepdev,
                     "ssl_crt_other": self.nodes[peer].serial}
            if key:
                order["symmetric_key"] = key
            return order

        acks = {}

        def started(nid, word):
            if self.attempts.get(cid) is not attempt:
                return  # the attempt failed meanwhile
            acks[nid] = word
            if len(acks) < 2:
                return
            bad = [w for w in acks.values() if w != "OK"]
            if bad:
                self.fail(attempt, bad[0])
                return
            attempt.done = True
            self.attempts.pop(cid, None)
            conn.st = "shared"
            self.conn_diff(conn)
            self.central.answer(link, message, "OK", cid=cid)
            say_timing(cid, begun, linked_at[0])

        linked_at = [begun]

        def on_linked():
            linked_at[0] = time.monotonic()
            share = {"cid": cid, "phase": attempt.phase}
            # Either end may report the link first (through a relay both
            # do), so either order may meet a node that has not yet taken
            # its end over.
            self.order_retrying(client, dict(share, cmd="conn_add_remote"),
                                lambda w: started(client, w), {"no_connection_id"})
            self.order_retrying(server, dict(share, cmd="conn_share"),
                                lambda w: started(server, w), {"no_connection_id"})

        def on_failed(word):
            self.conns.pop(cid, None)
            self.central.answer(link, message, word)

        self.start_attempt(attempt, server, client, members, on_linked, on_failed)

    def disconnect_remote_dev(self, link, message):
        conn = self.conns.get(str(message.get("cid", "")))
        if not conn:
            self.central.answer(link, message, "connection_not_found")
            return
        conn.st = "disconnecting"
        for nid in (conn.nid_server, conn.nid_client):
            self.order(nid, {"cmd": "conn_stop", "cid": conn.cid, "reason": "disconnect",
                             "phase": ""},
                       lambda word, nid=nid: say_stop_answer(nid, conn.cid, word))
        self.central.answer(link, message, "OK")

    def chat_open(self, link, message):
        me, peer = getattr(link, "nid", ""), message.get("nid")
        self.central.answer(link, message, "ACK")
        if not isinstance(peer, str) or peer == me or peer not in self.nodes:
            self.central.answer(link, message, "node_not_found")
            return
        if not self.live(peer):
            self.central.answer(link, message, "node_offline")
            return
        self.central.answer(link, message, "OK")
        attempt = Attempt("chan", self.next_id(), self.next_phase())

        def members(nid, other):
            return {"chid": attempt.id, "peer_nid": other, "peer_crt": self.nodes[other].serial}

        def on_linked():
            attempt.done = True
            self.attempts.pop(attempt.id, None)
            for nid in (peer, me):
                self.order_retrying(nid, {"cmd": "chan_use", "chid": attempt.id, "use": "chat"},
                                    lambda _: None, {"error"})

        self.start_attempt(attempt, peer, me, members, on_linked, None)

    def reconnect_dev(self, link, message):
        cid = str(message.get("cid", ""))
        mode = self.setting("reconnect") or "broker"
        nid = getattr(link, "nid", "")
        say_reconnect("ask", cid, nid)
        self.central.answer(link, message, "ACK")
        if mode == "silent":
            return
        if mode != "broker":
            say_reconnect("answer", cid, nid, mode)
            self.central.answer(link, message, mode)
            return
        conn = self.conns.get(cid)
        if not conn:
            say_reconnect("answer", cid, nid, "connection_not_found")
            self.central.answer(link, message, "connection_not_found")
            return
        conn.waiting.append((link, message))
        if conn.reconnect and not conn.reconnect.done:
            return  # joins the channel being brokered
        attempt = Attempt("chan", self.next_id(), self.next_phase())
        conn.reconnect = attempt

        def members(nid, other):
            return {"chid": attempt.id, "peer_nid": other, "peer_crt": self.nodes[other].serial}

        def answer_all(word):
            waiting, conn.waiting = conn.waiting, []
            for who, request in waiting:
                say_reconnect("answer", cid, getattr(who, "nid", ""), word)
                self.central.answer(who, request, word)

        used = {}

        def in_use(nid, word):
            used[nid] = word
            if len(used) == 2:
                bad = [w for w in used.values() if w != "OK"]
                answer_all(bad[0] if bad else "OK")

        def on_linked():
            attempt.done = True
            self.attempts.pop(attempt.id, None)
            use = {"cmd": "chan_use", "chid": attempt.id, "use": "reconnect_dev",
                   "params": {"cid": cid, "symmetric_key": conn.key}}
            for nid in (conn.nid_server, conn.nid_client):
                self.order_retrying(nid, use, lambda w, nid=nid: in_use(nid, w), {"error"})

        self.start_attempt(attempt, conn.nid_server, conn.nid_client, members, on_linked,
                           answer_all)

    # ---- script

    def command(self, words, rest):
        if words == "node":
            nid, _, st = rest.partition(" ")
            self.node_status(nid, st.strip())
        elif words == "conn":
            cid, _, record = rest.partition(" ")
            conn = self.conns.get(cid)
            if conn:
                for key, value in json.loads(record).items():
                    setattr(conn, key, value)
                self.conn_diff(conn)
        return True

    def handles(self, cmd):
        return cmd in ("connect_remote_dev", "disconnect_remote_dev", "chat_open",
                       "reconnect_dev", "conn_info", "chan_info", "inf_nod")

    def handle(self, link, message):
        cmd = message.get("cmd")
        if cmd in ("conn_info", "chan_info", "inf_nod"):
            getattr(self, cmd)(link, message)
            if self.setting("answer") == "on":
                self.central.answer(link, message, "OK")
            return
        getattr(self, cmd)(link, message)
