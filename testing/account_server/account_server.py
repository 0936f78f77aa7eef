#!/usr/bin/env python3
"""Stand-in for the account server's HTTPS form interface, used by tests.

Listens with TLS on 127.0.0.1 (port chosen by the kernel unless given) and
prints "PORT <n>" once it accepts connections. Form POSTs to the account paths
must carry a valid token: the MD5 of every field value in order followed by
the salt, as the last field "token". A valid form is answered with 200 and
{"err": "OK", "fields": [[name, hex of the value's bytes], ...]}; a bad token or request with 403 or 400 and a JSON
reason. Paths under /test/ script the faulty replies a client must survive.

With --accounts it plays the account server itself: accounts (--account
EMAIL:PASSWORD, --account-key KEY:EMAIL), nodes by hardware id, and the seven paths
answered with a "status" word ("OK", "WRONG_PASSWORD", "KEY_REVOKED",
"NODE_EXISTS", ...). A good add signs the request's CSR with the test CA
(--ca-tool, --ca-dir) and answers "certificate", "user_email", "timestamp"
and "level". Each request prints "REQUEST <path> <JSON list of [name, value]>"
(passwords as "***"). Standard input sets faults between requests, one line
each, acknowledged with "DONE":

  mode none                  back to normal
  mode node_exists N         the next N adds answer NODE_EXISTS
  mode refuse_delete         deletes answer PERMISSION_DENIED
  mode status502             every request gets 502 with an HTML page
  mode nojson                every request gets 200 with a text that is no JSON
  mode close                 every request is read and the link closed
  mode foreign TIMESTAMP     adds answer a certificate of another authority
  mode empty_cert            adds answer an empty certificate
  mode other_key             adds answer a certificate for another key
  mode slow MS               every reply waits MS milliseconds first
"""
import argparse
import hashlib
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quiet_stop import stop_quietly  # noqa: E402

ACCOUNT_PATHS = {
    "/nodes/add", "/nodes/addbykey", "/nodes/delete", "/nodes/deletebykey",
    "/nodes/deleteall", "/nodes/deleteallbykey", "/version/info",
}
FORM_TYPE = "application/x-www-form-urlencoded;charset=utf-8"
MAX_BODY = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    salt = b""

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.raw(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (status, len(body), body))

    def read_form(self):
        """The fields, or a reason why the request breaks the protocol."""
        if self.headers.get("Host") != self.server.expected_host:
            return None, "Host header is %r" % self.headers.get("Host")
        if self.headers.get("Content-Type") != FORM_TYPE:
            return None, "Content-Type is %r" % self.headers.get("Content-Type")
        if self.headers.get("Connection") != "close" or not self.headers.get("User-Agent"):
            return None, "Connection or User-Agent missing"
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit() or int(length) > MAX_BODY:
            return None, "bad Content-Length %r" % length
        body = self.rfile.read(int(length))
        if self.rfile.read(2) != b"\r\n":
            return None, "no CR LF after the body"
        if not body:
            return [], None
        try:
            fields = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True,
                                            strict_parsing=True, encoding="latin-1")
        except (UnicodeDecodeError, ValueError) as e:
            return None, "form does not parse: %s" % e
        return fields, None

    def do_POST(self):
        path = self.path
        if path.startswith("/test/"):
            return self.scripted(path[len("/test/"):])
        fields, why = self.read_form()
        if fields is None:
            return self.reply(400, {"err": "bad_request", "why": why})
        if path not in ACCOUNT_PATHS:
            return self.reply(404, {"err": "not_found"})
        if not fields or fields[-1][0] != "token":
            return self.reply(403, {"err": "no_token"})
        values = b"".join(v.encode("latin-1") for _, v in fields[:-1])
        if hashlib.md5(values + self.salt).hexdigest() != fields[-1][1]:
            return self.reply(403, {"err": "bad_token"})
        if not any(name == "timestamp" and value.isdigit() for name, value in fields):
            return self.reply(403, {"err": "no_timestamp"})
        world = self.server.world
        if world is None:
            return self.reply(200, {"err": "OK",
                                    "fields": [[n, v.encode("latin-1").hex()]
                                               for n, v in fields[:-1]]})
        shown = [[n, "***" if n == "password" else v] for n, v in fields[:-1]]
        print("REQUEST %s %s" % (path, json.dumps(shown)), flush=True)
        world.answer(self, path, fields[:-1])
        print("ANSWERED %s" % path, flush=True)

    def scripted(self, what):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(min(length, MAX_BODY) + 2)
        replies = {
            "404": b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
            "no-length": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"err\":\"OK\"}",
            "lower-case": b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}",
            "no-blank": b"HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\n{}",
            "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
            "icy": b"ICY 200 OK\r\nContent-Length: 2\r\n\r\n{}",
            "half": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
            "huge": b"HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n0123456789",
            "largest": b"HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + b"z" * 4194304,
            "twice": b"HTTP/1.1 500 Oops\r\nContent-Length: 999\r\nContent-Length: 3\r\n\r\nabc",
        }
        self.raw(replies.get(what, b"HTTP/1.1 400 X\r\nContent-Length: 1\r\n\r\n?"))


class World:
    """Accounts, nodes and the scripted faults of --accounts mode."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.passwords = dict(a.split(":", 1) for a in args.account)
        self.keys = dict(k.split(":", 1) for k in args.account_key)
        self.nodes = {}  # hid -> (email, nid)
        self.next_nid = 1000
        self.ca_tool, self.ca_dir = args.ca_tool, args.ca_dir
        self.work = tempfile.mkdtemp(prefix="account_server.")
        self.mode, self.arg = "none", ""
        self.node_exists = 0

    def set_mode(self, words):
        with self.lock:
            self.mode = words[0] if words else "none"
            self.arg = words[1] if len(words) > 1 else ""
            if self.mode == "node_exists":
                self.node_exists = int(self.arg)
                self.mode = "none"

    def openssl(self, *argv):
        subprocess.run(["openssl"] + list(argv), check=True, capture_output=True)

    def sign(self, csr, nid):
        path = os.path.join(self.work, "req%d.pem" % nid)
        with open(path, "w") as f:
            f.write(csr)
        out = os.path.join(self.work, "crt%d.pem" % nid)
        subprocess.run([self.ca_tool, "sign", self.ca_dir, path, out, str(nid), "30"],
                       check=True, capture_output=True)
        with open(out) as f:  # the certificate and the CA's: the chain a node keeps
            return f.read()

    def foreign(self):
        key, crt = os.path.join(self.work, "f.key"), os.path.join(self.work, "f.pem")
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                     "-out", crt, "-subj", "/CN=node 1", "-days", "2")
        with open(crt) as f:
            return f.read()

    def other_key(self, nid):
        key, csr = os.path.join(self.work, "o.key"), os.path.join(self.work, "o.csr")
        self.openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                     "-out", csr, "-subj", "/CN=node %d" % nid)
        with open(csr) as f:
            return self.sign(f.read(), nid)

    def account(self, form):
        """The account's e-mail, or the refusal word."""
        if "key" in form:
            email = self.keys.get(form["key"])
            return (email, None) if email else (None, "KEY_REVOKED")
        email = form.get("email", "")
        if self.passwords.get(email) != form.get("password"):
            return None, "WRONG_PASSWORD"
        return email, None

    def answer(self, handler, path, fields):
        with self.lock:
            mode, arg = self.mode, self.arg
        if mode == "slow":
            time.sleep(int(arg) / 1000.0)
        if mode == "status502":
            page = b"<html><body>Bad Gateway</body></html>"
            return handler.raw(b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n"
                               b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                               % (len(page), page))
        if mode == "nojson":
            return handler.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                               b"Connection: close\r\n\r\nhello")
        if mode == "close":
            handler.close_connection = True
            return None
        form = dict(fields)
        if path == "/version/info":
            return handler.reply(200, {"version": "4.1.0"})
        email, refusal = self.account(form)
        if refusal:
            return handler.reply(200, {"status": refusal})
        with self.lock:
            if path in ("/nodes/add", "/nodes/addbykey"):
                hid = form.get("hid", "")
                if self.node_exists > 0:
                    self.node_exists -= 1
                    return handler.reply(200, {"status": "NODE_EXISTS"})
                if hid in self.nodes:
                    return handler.reply(200, {"status": "NODE_EXISTS"})
                nid = self.next_nid
                self.next_nid += 1
                if mode == "empty_cert":
                    certificate = ""
                elif mode == "foreign":
                    certificate = self.foreign()
                elif mode == "other_key":
                    certificate = self.other_key(nid)
                else:
                    certificate = self.sign(form.get("csr", ""), nid)
                self.nodes[hid] = (email, nid)
                stamp = arg if mode == "foreign" else str(int(time.time()))
                return handler.reply(200, {"status": "OK", "certificate": certificate,
                                           "user_email": email, "timestamp": stamp,
                                           "level": 1, "nid": str(nid)})
            if path in ("/nodes/delete", "/nodes/deletebykey"):
                if mode == "refuse_delete":
                    return handler.reply(200, {"status": "PERMISSION_DENIED"})
                self.nodes.pop(form.get("hid", ""), None)
                return handler.reply(200, {"status": "OK"})
            for hid in [h for h, (e, _) in self.nodes.items() if e == email]:
                del self.nodes[hid]
            return handler.reply(200, {"status": "OK"})


def read_modes(world):
    for line in sys.stdin:
        words = line.split()
        if words and words[0] == "mode":
            world.set_mode(words[1:])
        print("DONE", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="PEM certificate (with chain)")
    parser.add_argument("--key", required=True, help="PEM private key")
    parser.add_argument("--salt", required=True, help="the form-signing salt")
    parser.add_argument("--host", default="localhost", help="expected Host header")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--accounts", action="store_true", help="play the account server")
    parser.add_argument("--account", action="append", default=[], help="EMAIL:PASSWORD")
    parser.add_argument("--account-key", action="append", default=[], help="KEY:EMAIL")
    parser.add_argument("--ca-tool", default="")
    parser.add_argument("--ca-dir", default="")
    args = parser.parse_args()
    stop_quietly()

    Handler.salt = args.salt.encode()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.expected_host = args.host
    server.world = World(args) if args.accounts else None
    if server.world is not None:
        threading.Thread(target=read_modes, args=(server.world,), daemon=True).start()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    finally:
        if server.world is not None:
            shutil.rmtree(server.world.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
