#!/usr/bin/python3
"""An RTP sender on loopback for the tests: GStreamer's rtpbin sends a test
tone as RTP (L16 mono or stereo, or PCMU) and RTCP, receives the client's
RTCP on its own RTCP port, and writes, when it ends:

  --payload-out  the payload bytes it sent, in order (the stream before
                 the payloader: raw big-endian samples, or mu-law bytes);
  --stats-out    a JSON record of its RTP session: its SSRC, what it sent,
                 the client sources it heard (SSRC, CNAME, and the report
                 block of their last receiver report), and every APP packet
                 it received (name, SSRC, data in hex).

It listens on --control-port (TCP) once the pipeline runs, so a launcher
can wait for it. Run with Debian's /usr/bin/python3 (it has the GStreamer
bindings).
"""
import argparse
import json
import socket
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

CODECS = {
    # name: (caps before the payloader, encoder, payloader, payload type)
    "L16": ("audio/x-raw,format=S16BE,rate=8000,channels=1", None, "rtpL16pay", 96),
    "L16S": ("audio/x-raw,format=S16BE,rate=8000,channels=2", None, "rtpL16pay", 96),
    "PCMU": ("audio/x-raw,format=S16LE,rate=8000,channels=1", "mulawenc", "rtppcmupay", 0),
}


def bound_socket(port):
    s = Gio.Socket.new(Gio.SocketFamily.IPV4, Gio.SocketType.DATAGRAM, Gio.SocketProtocol.UDP)
    s.bind(Gio.InetSocketAddress.new_from_string("127.0.0.1", port), False)
    return s


def make(kind, name=None, **props):
    e = Gst.ElementFactory.make(kind, name)
    if e is None:
        raise SystemExit(f"missing GStreamer element {kind}")
    for k, v in props.items():
        e.set_property(k.rstrip("_").replace("_", "-"), v)
    return e


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dest-port", type=int, required=True, help="the client's RTP port (RTCP: the next one)")
    ap.add_argument("--port", type=int, required=True, help="this sender's RTP port (RTCP: the next one)")
    ap.add_argument("--codec", default="L16", choices=sorted(CODECS))
    ap.add_argument("--buffers", type=int, default=100, help="tone buffers of 20 ms")
    ap.add_argument("--linger", type=float, default=1.0, help="seconds to go on receiving RTCP after the end")
    ap.add_argument("--payload-out", required=True)
    ap.add_argument("--stats-out", required=True)
    ap.add_argument("--control-port", type=int, required=True)
    ap.add_argument("--dest", default="127.0.0.1")
    a = ap.parse_args()

    Gst.init(None)
    caps, encoder, payloader, pt = CODECS[a.codec]
    channels = 2 if a.codec == "L16S" else 1
    pipe = Gst.Pipeline.new("sender")
    src = make("audiotestsrc", wave=0, freq=440.0, volume=0.4, num_buffers=a.buffers,
               samplesperbuffer=160, is_live=True)
    capsf = make("capsfilter", caps=Gst.Caps.from_string(caps))
    chain = [src, capsf]
    if encoder:
        chain.append(make(encoder))
    tee = make("tee")
    q1, q2 = make("queue"), make("queue")
    sink = make("filesink", location=a.payload_out, sync=False, async_=False)
    pay = make(payloader, pt=pt, min_ptime=20000000, max_ptime=20000000)
    rtpbin = make("rtpbin", "rtpbin")
    rtp_sock = bound_socket(a.port)
    rtcp_sock = bound_socket(a.port + 1)
    rtp_out = make("udpsink", host=a.dest, port=a.dest_port, socket=rtp_sock, close_socket=False, sync=True,
                   async_=False)
    rtcp_out = make("udpsink", host=a.dest, port=a.dest_port + 1, socket=rtcp_sock, close_socket=False,
                    sync=False, async_=False)
    rtcp_in = make("udpsrc", socket=rtcp_sock, close_socket=False,
                   caps=Gst.Caps.from_string("application/x-rtcp"))
    for e in chain + [tee, q1, q2, sink, pay, rtpbin, rtp_out, rtcp_out, rtcp_in]:
        pipe.add(e)
    for x, y in zip(chain, chain[1:] + [tee]):
        x.link(y)
    tee.link(q1)
    q1.link(sink)
    tee.link(q2)
    q2.link(pay)
    pay.get_static_pad("src").link(rtpbin.request_pad_simple("send_rtp_sink_0"))
    rtpbin.get_static_pad("send_rtp_src_0").link(rtp_out.get_static_pad("sink"))
    rtpbin.request_pad_simple("send_rtcp_src_0").link(rtcp_out.get_static_pad("sink"))
    rtcp_in.get_static_pad("src").link(rtpbin.request_pad_simple("recv_rtcp_sink_0"))

    apps = []
    session = rtpbin.emit("get-internal-session", 0)
    session.set_property("rtcp-min-interval", 500 * 1000 * 1000)

    def on_app(_session, subtype, ssrc, name, data):
        payload = data.extract_dup(0, data.get_size()) if data is not None else b""
        apps.append({"subtype": subtype, "ssrc": ssrc, "name": name, "data": payload.hex()})

    session.connect("on-app-rtcp", on_app)

    loop = GLib.MainLoop()
    result = {"codec": a.codec, "channels": channels, "pt": pt}

    def finish():
        try:
            write_stats()
        finally:
            loop.quit()
        return False

    snapshot = {"sender": None, "remote": {}}

    def sample():
        # Sources leave the session at the end (BYE): keep the latest view.
        for s in session.get_property("sources"):
            sst = s.get_property("stats")
            if sst.get_value("internal"):
                if sst.get_value("packets-sent") > 0:
                    snapshot["sender"] = sst
            else:
                sdes = s.get_property("sdes")
                entry = {"ssrc": sst.get_value("ssrc"),
                         "cname": sdes.get_string("cname") if sdes and sdes.has_field("cname") else None,
                         "is-sender": sst.get_value("is-sender")}
                # The report block this client's receiver reports gave.
                for key in ("have-rb", "rb-ssrc", "rb-fractionlost", "rb-packetslost", "rb-exthighestseq",
                            "rb-jitter", "rb-lsr", "rb-dlsr"):
                    if sst.has_field(key):
                        entry[key] = sst.get_value(key)
                snapshot["remote"][sst.get_value("ssrc")] = entry
        return True

    def write_stats():
        sample()
        st = snapshot["sender"]
        if st is None:
            result["error"] = "nothing sent"
        else:
            result["ssrc"] = st.get_value("ssrc")
            for key in ("packets-sent", "octets-sent", "seqnum-base"):
                result[key] = st.get_value(key) if st.has_field(key) else None
        result["remote"] = list(snapshot["remote"].values())
        result["apps"] = apps
        with open(a.stats_out, "w") as f:
            json.dump(result, f)

    def on_message(_bus, msg):
        if msg.type == Gst.MessageType.EOS:
            GLib.timeout_add(int(a.linger * 1000), finish)
        elif msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            print("error:", err, dbg, file=sys.stderr)
            result["error"] = str(err)
            finish()

    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    pipe.set_state(Gst.State.PLAYING)
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind(("127.0.0.1", a.control_port))
    control.listen(4)
    GLib.timeout_add(100, sample)
    GLib.timeout_add_seconds(120, finish)  # never runs for ever
    loop.run()
    pipe.set_state(Gst.State.NULL)
    control.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
