#!/usr/bin/python3
# An FTP server for the download tests, on pyftpdlib (Debian's
# python3-pyftpdlib; run with /usr/bin/python3). It listens on 127.0.0.1 at
# a port of the system's choice and prints "READY <port>" once it does.
#
#   --dir D              the folder served
#   --anonymous          anonymous logins (read only)
#   --user U --password P  a login that refuses anonymous and wrong passwords
#   --no-rest            REST is answered 502 (a server that cannot resume)
#   --masquerade ADDR    PASV announces ADDR instead of the real address
#   --passive-port N     the one port passive data connections use
#   --log FILE           every command received, one per line (PASS masked)
#   --rate N             data connections send at most N bytes per second
import argparse
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--anonymous", action="store_true")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--no-rest", action="store_true")
    p.add_argument("--masquerade")
    p.add_argument("--passive-port", type=int)
    p.add_argument("--log")
    p.add_argument("--rate", type=int)
    a = p.parse_args()

    authorizer = DummyAuthorizer()
    if a.anonymous:
        authorizer.add_anonymous(a.dir, perm="elr")
    if a.user:
        authorizer.add_user(a.user, a.password, a.dir, perm="elr")

    log = open(a.log, "a", buffering=1) if a.log else None

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            if log:
                log.write(("PASS ****" if cmd == "PASS" else line) + "\n")
            return super().pre_process_command(line, cmd, arg)

        def ftp_REST(self, line):
            if a.no_rest:
                self.respond("502 Command not implemented.")
                return
            return super().ftp_REST(line)

    Handler.authorizer = authorizer
    Handler.auth_failed_timeout = 0  # a refused login is answered at once
    Handler.banner = "pyftpdlib test server ready."
    if a.masquerade:
        Handler.masquerade_address = a.masquerade
    if a.passive_port:
        Handler.passive_ports = [a.passive_port]
    if a.rate:
        from pyftpdlib.handlers import ThrottledDTPHandler
        class Paced(ThrottledDTPHandler):
            read_limit = a.rate
            write_limit = a.rate
        Handler.dtp_handler = Paced

    import logging
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    server = FTPServer(("127.0.0.1", 0), Handler)
    print("READY %d" % server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
