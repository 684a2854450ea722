#!/usr/bin/python3
"""An RTP receiver on loopback for the tests: GStreamer's rtpbin receives L16
(8 kHz mono, payload type 96) on --port and RTCP on the next port, writes
the depayloaded samples to --payload-out, and after --seconds writes a JSON
record of the sources it heard (--stats-out): SSRC, packets and octets
received, and the last sender report (packet and octet counts, NTP and RTP
times). It listens on --control-port (TCP) once it runs, so a launcher can
wait for it. Run with Debian's /usr/bin/python3.
"""
import argparse
import json
import socket
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--payload-out", required=True)
    ap.add_argument("--stats-out", required=True)
    ap.add_argument("--control-port", type=int, required=True)
    a = ap.parse_args()

    Gst.init(None)
    caps = "application/x-rtp,media=audio,clock-rate=8000,encoding-name=L16,channels=1,payload=96"
    pipe = Gst.parse_launch(
        f"rtpbin name=rtpbin latency=20 "
        f"udpsrc address=127.0.0.1 port={a.port} caps=\"{caps}\" ! rtpbin.recv_rtp_sink_0 "
        f"udpsrc address=127.0.0.1 port={a.port + 1} caps=application/x-rtcp ! rtpbin.recv_rtcp_sink_0 "
        f"rtpL16depay name=depay ! filesink location={a.payload_out} sync=false async=false")
    rtpbin = pipe.get_by_name("rtpbin")
    depay = pipe.get_by_name("depay")
    rtpbin.connect("pad-added", lambda _b, pad: pad.get_name().startswith("recv_rtp_src_")
                   and pad.link(depay.get_static_pad("sink")))
    session = rtpbin.emit("get-internal-session", 0)
    seen = {}

    def sample():
        for s in session.get_property("sources"):
            st = s.get_property("stats")
            if st.get_value("internal"):
                continue
            entry = {}
            for key in ("ssrc", "packets-received", "octets-received", "have-sr", "sr-packet-count",
                        "sr-octet-count", "sr-ntptime", "sr-rtptime"):
                if st.has_field(key):
                    entry[key] = st.get_value(key)
            seen[entry.get("ssrc")] = entry
        return True

    loop = GLib.MainLoop()

    def finish():
        sample()
        with open(a.stats_out, "w") as f:
            json.dump({"sources": list(seen.values())}, f)
        loop.quit()
        return False

    pipe.set_state(Gst.State.PLAYING)
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind(("127.0.0.1", a.control_port))
    control.listen(4)
    GLib.timeout_add(100, sample)
    GLib.timeout_add(int(a.seconds * 1000), finish)
    loop.run()
    pipe.set_state(Gst.State.NULL)
    control.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
