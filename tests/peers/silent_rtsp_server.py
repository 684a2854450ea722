#!/usr/bin/python3
"""An RTSP server on loopback that answers every request and never sends a
media packet: a client that waits for media (buffering) stays waiting.

    /usr/bin/python3 tests/peers/silent_rtsp_server.py --log FILE

It listens on 127.0.0.1 on a port the system chooses, prints exactly one
line on stdout, "READY port=<n>", and writes one line per request to the
log file, flushed at once: "REQUEST <METHOD> <url>". Stop it with SIGTERM
by its process id.
"""
import argparse
import socket
import threading

SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=silent\r\nt=0 0\r\na=control:*\r\n"
       "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track1\r\n")


def serve(conn, log, lock):
    data = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
                if len(data) > 65536:
                    return
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            method = parts[0]
            url = parts[1] if len(parts) > 1 else ""
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            length = int(headers.get("content-length", "0") or 0)
            while len(data) < length:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            data = data[length:]
            with lock:
                log.write(f"REQUEST {method} {url}\n")
                log.flush()
            reply = ["RTSP/1.0 200 OK", "CSeq: " + headers.get("cseq", "0")]
            body = ""
            if method == "OPTIONS":
                reply.append("Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN")
            elif method == "DESCRIBE":
                reply += ["Content-Type: application/sdp", "Content-Base: " + url.rstrip("/") + "/"]
                body = SDP
            elif method == "SETUP":
                transport = headers.get("transport", "RTP/AVP;unicast")
                reply += ["Session: 4711;timeout=60", "Transport: " + transport + ";server_port=9-10"]
            elif method in ("PLAY", "PAUSE", "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER"):
                reply.append("Session: 4711")
            reply.append(f"Content-Length: {len(body)}")
            conn.sendall(("\r\n".join(reply) + "\r\n\r\n" + body).encode("latin-1"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log = open(args.log, "a")
    lock = threading.Lock()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(f"READY port={listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, log, lock), daemon=True).start()


if __name__ == "__main__":
    main()
