#!/usr/bin/env python3
"""Stand-in for the account server's HTTPS form interface, used by tests.

Listens with TLS on 127.0.0.1 (port chosen by the kernel unless given) and
prints "PORT <n>" once it accepts connections. Form POSTs to the account paths
must carry a valid token: the MD5 of every field value in order followed by
the salt, as the last field "token". A valid form is answered with 200 and
{"err": "OK", "fields": [[name, hex of the value's bytes], ...]}; a bad token or request with 403 or 400 and a JSON
reason. Paths under /test/ script the faulty replies a client must survive.
"""
import argparse
import hashlib
import http.server
import json
import ssl
import sys
import urllib.parse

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
        self.reply(200, {"err": "OK",
                         "fields": [[n, v.encode("latin-1").hex()] for n, v in fields[:-1]]})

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="PEM certificate (with chain)")
    parser.add_argument("--key", required=True, help="PEM private key")
    parser.add_argument("--salt", required=True, help="the form-signing salt")
    parser.add_argument("--host", default="localhost", help="expected Host header")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    Handler.salt = args.salt.encode()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.expected_host = args.host
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
