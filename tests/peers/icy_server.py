#!/usr/bin/python3
"""A scripted SHOUTcast-style server for the tests: serves one MP3 file,
looped, in real time, with the head variants real servers do not send on
request.

  --file F           the audio (looped)
  --status TEXT      the status line (default "ICY 200 OK")
  --eol crlf|cr|nul  head lines end in CR LF, a lone CR, or the head ends
                     with CR LF NUL CR LF in place of a blank line
  --no-head          no head at all: audio from the first byte
  --start-offset N   begin the audio N bytes into the file
  --metaint N        announce icy-metaint and put a metadata block after
                     every N audio bytes
  --close-after N    close after N audio bytes (0: before any)
  --body TEXT        send TEXT as the body instead of audio, then close
  --rate N           audio bytes per second (default 16000)
  --block N          audio bytes per send (default 4000)

Prints "READY <port>" once listening on 127.0.0.1.
"""
import argparse
import socket
import threading
import time


def serve(conn, args, audio):
    try:
        conn.settimeout(10)
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        with open(args.log, "ab") as log:
            log.write(request.split(b"\r\n\r\n")[0] + b"\n--\n")
        if not args.no_head:
            eol = {"crlf": b"\r\n", "cr": b"\r", "nul": b"\r\n"}[args.eol]
            lines = [args.status.encode(), b"content-type:audio/mpeg", b"icy-name:Peer Tone"]
            if args.metaint:
                lines.append(b"icy-metaint:%d" % args.metaint)
            head = eol.join(lines) + eol
            head += b"\0\r\n" if args.eol == "nul" else eol
            conn.sendall(head)
        if args.body is not None:
            conn.sendall(args.body.encode())
            return
        sent = 0
        position = args.start_offset % len(audio)
        until_meta = args.metaint
        block = args.block
        start = time.monotonic()
        titles = 0
        while args.close_after < 0 or sent < args.close_after:
            n = block
            if args.close_after >= 0:
                n = min(n, args.close_after - sent)
            piece = b""
            while len(piece) < n:
                take = min(n - len(piece), len(audio) - position)
                piece += audio[position:position + take]
                position = (position + take) % len(audio)
            out = b""
            if args.metaint:
                while piece:
                    take = min(until_meta, len(piece))
                    out += piece[:take]
                    piece = piece[take:]
                    until_meta -= take
                    if until_meta == 0:
                        titles += 1
                        text = b"StreamTitle='Peer Song %d';" % titles
                        text += b"\0" * ((16 - len(text) % 16) % 16)
                        out += bytes([len(text) // 16]) + text
                        until_meta = args.metaint
            else:
                out = piece
            conn.sendall(out)
            sent += n
            due = start + sent / args.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--file", required=True)
    p.add_argument("--status", default="ICY 200 OK")
    p.add_argument("--eol", choices=["crlf", "cr", "nul"], default="crlf")
    p.add_argument("--no-head", action="store_true")
    p.add_argument("--start-offset", type=int, default=0)
    p.add_argument("--metaint", type=int, default=0)
    p.add_argument("--close-after", type=int, default=-1)
    p.add_argument("--body", default=None)
    p.add_argument("--rate", type=int, default=16000)
    p.add_argument("--block", type=int, default=4000)
    p.add_argument("--log", default="/dev/null")
    args = p.parse_args()
    with open(args.file, "rb") as f:
        audio = f.read()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    print("READY %d" % s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, args, audio), daemon=True).start()


if __name__ == "__main__":
    main()
