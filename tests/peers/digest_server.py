#!/usr/bin/python3
"""A strict authenticating server for the authentication tests.

Speaks the request/reply framing of RTSP/1.0 (and HTTP/1.1: the reply's
protocol follows the request's) on 127.0.0.1, one connection at a time,
keep-alive. Every request must carry credentials; without them, or with
wrong ones, the reply is 401 with the challenge(s) of the mode. A Digest
answer is checked strictly: username, realm, the current nonce, uri equal to
the request's URI, the algorithm and opaque echoed, and with qop the token
"auth", a nonce count that is 8 hexadecimal digits and exactly one more than
the last one seen for that nonce, and a client nonce of 8 or more
hexadecimal digits; the response hash is recomputed here (RFC 2617, MD5-sess
over the hexadecimal HA1).

Each request is logged as one JSON line on stdout: method, uri, scheme,
verdict ("ok" or the reason it was refused) and the parameters received.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import socket
import sys


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def parse_params(text):
    """name=value pairs of a Digest answer; quoted or bare values."""
    params = {}
    pos = 0
    pattern = re.compile(r'\s*([A-Za-z0-9_-]+)\s*=\s*("((?:[^"\\]|\\.)*)"|([^\s,]*))\s*,?')
    while pos < len(text):
        m = pattern.match(text, pos)
        if not m:
            raise ValueError("unparsable parameters at %d" % pos)
        name = m.group(1).lower()
        quoted = m.group(3) is not None
        value = m.group(3) if quoted else m.group(4)
        if name in params:
            raise ValueError("duplicate " + name)
        params[name] = (value, quoted)
        pos = m.end()
    return params


class Server:
    def __init__(self, args):
        self.args = args
        self.nonce_serial = 0
        self.nonce = self.new_nonce()
        self.uses = 0  # successful answers with the current nonce
        self.counts = {}  # nonce -> last nonce count
        self.cnonces = set()

    def new_nonce(self):
        self.nonce_serial += 1
        return "%016x" % int.from_bytes(os.urandom(8), "big")

    def challenges(self, stale):
        a = self.args
        basic = 'Basic realm="%s"' % a.realm
        digest = 'Digest realm="%s", nonce="%s"' % (a.realm, self.nonce)
        if a.qop:
            digest += ', qop="%s"' % a.qop
        if a.algorithm:
            digest += ", algorithm=%s" % a.algorithm
        if a.opaque:
            digest += ', opaque="%s"' % a.opaque
        if stale:
            digest += ", stale=true"
        header = "Proxy-Authenticate" if a.proxy else "WWW-Authenticate"
        if a.mode == "basic":
            return ["%s: %s" % (header, basic)]
        if a.mode == "digest":
            return ["%s: %s" % (header, digest)]
        if a.mode == "both-lines":
            return ["%s: %s" % (header, basic), "%s: %s" % (header, digest)]
        return ["%s: %s, %s" % (header, basic, digest)]  # both on one line

    def check_basic(self, value):
        try:
            decoded = base64.b64decode(value.strip(), validate=True).decode("latin-1")
        except Exception:
            return "bad base64"
        if self.args.mode == "digest":
            return "Basic not offered"
        if decoded != "%s:%s" % (self.args.user, self.args.password):
            return "wrong credentials"
        return "ok"

    def check_digest(self, value, method, uri, record):
        a = self.args
        if a.mode == "basic":
            return "Digest not offered"
        try:
            p = parse_params(value)
        except ValueError as e:
            return str(e)
        record["params"] = {k: v[0] for k, v in p.items() if k != "response"}

        def get(name, must_quote=None):
            if name not in p:
                return None
            v, quoted = p[name]
            if must_quote is not None and quoted != must_quote:
                raise ValueError(name + (" must be quoted" if must_quote else " must not be quoted"))
            return v

        try:
            username = get("username", True)
            realm = get("realm", True)
            nonce = get("nonce", True)
            duri = get("uri", True)
            response = get("response", True)
            qop = get("qop", False)
            nc = get("nc", False)
            cnonce = get("cnonce", True)
            algorithm = get("algorithm", False)
            opaque = get("opaque", True)
        except ValueError as e:
            return str(e)
        if None in (username, realm, nonce, duri, response):
            return "missing parameter"
        if realm != a.realm:
            return "wrong realm"
        if duri != uri:
            return "uri %r is not the request URI %r" % (duri, uri)
        if (a.opaque or None) != opaque:
            return "opaque not echoed"
        if (a.algorithm or None) != algorithm:
            return "algorithm not echoed"
        if nonce != self.nonce:
            return "stale nonce"
        if a.qop:
            if qop != "auth":
                return "qop %r" % qop
            if nc is None or not re.fullmatch(r"[0-9a-f]{8}", nc):
                return "nc %r" % nc
            pattern = r"[0-9A-Za-z+/=]{8,}" if a.any_cnonce else r"[0-9a-f]{8,}"
            if cnonce is None or not re.fullmatch(pattern, cnonce):
                return "cnonce %r" % cnonce
            expected_nc = self.counts.get(nonce, 0) + 1
            if int(nc, 16) != expected_nc:
                return "nc %s, expected %08x" % (nc, expected_nc)
            if (nonce, cnonce) in self.cnonces:
                return "cnonce reused"
        elif qop is not None or nc is not None or cnonce is not None:
            return "qop, nc or cnonce without qop offered"
        ha1 = md5("%s:%s:%s" % (username, realm, a.password))
        if a.algorithm and a.algorithm.lower() == "md5-sess":
            ha1 = md5("%s:%s:%s" % (ha1, nonce, cnonce))
        ha2 = md5("%s:%s" % (method, duri))
        if a.qop:
            expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, nonce, nc, cnonce, qop, ha2))
        else:
            expected = md5("%s:%s:%s" % (ha1, nonce, ha2))
        if username != a.user or response != expected:
            return "wrong response"
        if a.qop:
            self.counts[nonce] = int(nc, 16)
            self.cnonces.add((nonce, cnonce))
        return "ok"

    def handle(self, head):
        lines = head.split("\r\n")
        method, uri, protocol = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers.setdefault(name.strip().lower(), []).append(value.strip())
        auth_name = "proxy-authorization" if self.args.proxy else "authorization"
        answers = headers.get(auth_name, [])
        record = {"method": method, "uri": uri, "scheme": None}
        stale = False
        if len(answers) > 1:
            verdict = "several authorization lines"
        elif not answers:
            verdict = "no credentials"
        else:
            scheme, _, value = answers[0].partition(" ")
            record["scheme"] = scheme
            if scheme == "Basic":
                verdict = self.check_basic(value)
            elif scheme == "Digest":
                verdict = self.check_digest(value, method, uri, record)
                stale = verdict == "stale nonce"
            else:
                verdict = "unknown scheme"
        if verdict == "ok" and record["scheme"] == "Digest" and self.args.stale_after:
            self.uses += 1
        record["verdict"] = verdict
        print(json.dumps(record), flush=True)
        cseq = headers.get("cseq", ["0"])[0]
        version = "HTTP/1.1" if protocol.startswith("HTTP") else "RTSP/1.0"
        if verdict == "ok":
            reply = "%s 200 OK\r\nCSeq: %s\r\nContent-Length: 0\r\n\r\n" % (version, cseq)
            if self.args.stale_after and self.uses >= self.args.stale_after:
                self.nonce = self.new_nonce()  # the next request meets a stale nonce
                self.uses = 0
            return reply
        code = "407 Proxy Authentication Required" if self.args.proxy else "401 Unauthorized"
        reply = "%s %s\r\nCSeq: %s\r\n" % (version, code, cseq)
        for c in self.challenges(stale):
            reply += c + "\r\n"
        return reply + "Content-Length: 0\r\n\r\n"

    def serve(self, connection):
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                chunk = connection.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            m = re.search(rb"\r\nContent-Length:\s*(\d+)", head, re.I)
            length = int(m.group(1)) if m else 0
            while len(data) < length:
                chunk = connection.recv(65536)
                if not chunk:
                    return
                data += chunk
            data = data[length:]
            connection.sendall(self.handle(head.decode("latin-1")).encode("latin-1"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=["basic", "digest", "both-lines", "both-one-line"], default="digest")
    parser.add_argument("--realm", default="peer-test")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--qop", default="")
    parser.add_argument("--algorithm", default="")
    parser.add_argument("--opaque", default="")
    parser.add_argument("--stale-after", type=int, default=0)
    parser.add_argument("--proxy", action="store_true")
    # Client nonces of any base64 or hexadecimal text (some clients send
    # base64), not only hexadecimal digits.
    parser.add_argument("--any-cnonce", action="store_true")
    args = parser.parse_args()
    server = Server(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(4)
    while True:
        connection, _ = listener.accept()
        try:
            server.serve(connection)
        except (ConnectionError, ValueError) as e:
            print(json.dumps({"error": str(e)}), flush=True)
        finally:
            connection.close()


if __name__ == "__main__":
    sys.exit(main())
