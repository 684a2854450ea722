#!/usr/bin/python3
"""A real RTSP server on loopback for the tests: the GStreamer RTSP server
through python3-gi, with one mount per payload format the client handles.

Run it with Debian's system interpreter (/usr/bin/python3, which has the
gi bindings), never the first python3 on PATH:

    /usr/bin/python3 tests/peers/rtsp_server.py [options]

Options:
  --port N              listen on 127.0.0.1:N; 0 (the default) lets the
                        system choose a free port. The READY line names it.
  --address A           listen address (default 127.0.0.1)
  --list                print the mount names, one a line, and exit
  --protocols LIST      lower transports offered, a comma list of udp, tcp,
                        mcast (default udp,tcp). The HTTP tunnel is always
                        served on the RTSP port itself.
  --session-timeout S   the timeout announced in "Session: id;timeout=S"
                        (and enforced: the session pool is cleaned every
                        0.5 s, so an idle session expires about S + 5 s
                        after its last request)
  --auth basic|digest|both
                        the /secure/<mount> copies of every mount need
                        credentials (a 401 with WWW-Authenticate Basic,
                        Digest, or both in one reply); the plain mounts
                        stay open. Realm "peer-test".
  --user U --password P the credentials /secure/* accept. They can also
                        come from LMS_PEER_RTSP_USER and
                        LMS_PEER_RTSP_PASSWORD. Test values only.
  --shared              one pipeline per mount shared by every client
                        (default: each client gets its own pipeline, so
                        every stream starts at its beginning); multicast
                        mounts are always shared.
  --server-request M    after each PLAY the server sends request M
                        (GET_PARAMETER, SET_PARAMETER, OPTIONS, ANNOUNCE or
                        REDIRECT) to the client, 200 ms later; may be given
                        several times. The server adds its own CSeq.
  --request-log FILE    one line per event, flushed at once:
                          CONNECT <ip>:<port>
                          REQUEST <METHOD> <url> cseq=<n> session=<id|-> auth=<scheme|->
                          RESPONSE <status> cseq=<n>   (a reply the client sent to a server request)
                          SENT <METHOD>                (a server request went out)
                        Credentials are never written, only their scheme.
  --media-dir DIR       where the /vod file is made at its first DESCRIBE and
                        kept for later runs (default $TMPDIR/lms-rtsp-peer-<uid>)

Mounts (rtsp://127.0.0.1:PORT/<name>):
  video: h264, h264-big (1280x720, many FU-A fragments), h264-stap
         (STAP-A), h263 (PT 34), h263p (H263-1998, baseline bitstream),
         h261 (PT 31), mp4v (MP4V-ES), jpeg (PT 26), mp2t (PT 33), dv
  audio: aac (mpeg4-generic AAC-hbr), aac-latm (MP4A-LATM), amr, amr-wb,
         pcmu (PT 0), pcma (PT 8), l16 (PT 10, 44.1 kHz stereo), l16-mono
         (PT 11), l16-8k (dynamic PT), mpa (PT 14), gsm (PT 3)
  both:  av (h264 + aac), h264-aac-latm, mp4v-aac, h263p-amr, h263-amr,
         jpeg-pcmu, jpeg-l16
  vod:   an H.264 + AAC MP4 file of 20 s, finite and seekable
Every live mount runs from test sources (moving ball, 440 Hz sine).

Once every port listens the script prints exactly one line on stdout and
writes nothing more there:

    READY port=<n>

Stop it with SIGTERM (or SIGINT), sent by the process id or group that
the starter recorded; it exits at once.

What the server does that tests rely on: the HTTP tunnel needs no setting
(GET and POST with the same x-sessioncookie on the RTSP port; the GET
reply carries X-Server-IP-Address); Content-Base ends in "/"; RTP-Info has
url, seq and rtptime; TCP channels are assigned when the SETUP names none;
Digest offers no qop, nonces last about 30 s and "nc" is not checked.

Workarounds inside:
- avenc_mpeg4 (gst-libav 1.22 with FFmpeg 5.1) stamps every output buffer
  with PTS 2^63; pad probes copy each input time onto the matching output
  (there are no B-frames, so the order is the same);
- rtph263ppay does not take avenc_h263p's output inside the server, so
  /h263p sends baseline H.263 in the H263-1998 format;
- the Python binding cannot pass the Basic|Digest mask, so the method set
  is given to the C library through ctypes.
"""

import argparse
import collections
import ctypes
import os
import signal
import subprocess
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

REALM = "peer-test"

VIDEO = "videotestsrc is-live=true pattern=ball ! video/x-raw,width={w},height={h},framerate={fps}/1 ! videoconvert"
AUDIO = "audiotestsrc is-live=true wave=sine freq=440 ! audioconvert ! audioresample"


def video(w=320, h=240, fps=15):
    return VIDEO.format(w=w, h=h, fps=fps)


def h264(pay, pt=96, w=320, h=240, extra="", bitrate=512):
    return (f"{video(w, h)} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate={bitrate}"
            f" {extra} ! rtph264pay name={pay} pt={pt} config-interval=-1")


def aac(pay, pt=97, payloader="rtpmp4gpay"):
    return (f"{AUDIO} ! audio/x-raw,rate=44100,channels=2 ! voaacenc bitrate=64000"
            f" ! {payloader} name={pay} pt={pt}")


def amr(pay, pt=97):
    return f"{AUDIO} ! audio/x-raw,rate=8000,channels=1 ! amrnbenc ! rtpamrpay name={pay} pt={pt}"


def h263(pay, payloader="rtph263pay", pt=34):
    return f"{video(176, 144)} ! avenc_h263 ! {payloader} name={pay} pt={pt}"


def mp4v(pay, pt=96):
    return f"{video()} ! avenc_mpeg4 name=mp4venc{pay} ! rtpmp4vpay name={pay} pt={pt} config-interval=1"


def jpeg(pay):
    return f"{video(320, 240, 10)} ! video/x-raw,format=I420 ! jpegenc ! rtpjpegpay name={pay}"


def pcmu(pay):
    return f"{AUDIO} ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name={pay}"


def l16(pay, rate=44100, channels=2, pt=10):
    return f"{AUDIO} ! audio/x-raw,format=S16BE,rate={rate},channels={channels} ! rtpL16pay name={pay} pt={pt}"


MOUNTS = collections.OrderedDict([
    ("h264", lambda: h264("pay0")),
    ("h264-big", lambda: h264("pay0", w=1280, h=720, bitrate=3000)),
    ("h264-stap", lambda: (f"{video(160, 120)} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30"
                           " option-string=slices=4 ! rtph264pay name=pay0 pt=96 config-interval=-1"
                           " aggregate-mode=zero-latency")),
    ("h263", lambda: h263("pay0")),
    ("h263p", lambda: h263("pay0", "rtph263ppay", 96)),
    ("h261", lambda: f"{video(176, 144)} ! avenc_h261 ! rtph261pay name=pay0 pt=31"),
    ("mp4v", lambda: mp4v("pay0")),
    ("jpeg", lambda: jpeg("pay0")),
    ("mp2t", lambda: (f"{video()} ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! mpegtsmux"
                      " ! rtpmp2tpay name=pay0 pt=33")),
    ("dv", lambda: f"{video(720, 576, 25)} ! avenc_dvvideo ! rtpdvpay name=pay0 pt=96"),
    ("aac", lambda: aac("pay0", 96)),
    ("aac-latm", lambda: aac("pay0", 96, "rtpmp4apay")),
    ("amr", lambda: amr("pay0", 96)),
    ("amr-wb", lambda: f"{AUDIO} ! audio/x-raw,rate=16000,channels=1 ! voamrwbenc ! rtpamrpay name=pay0 pt=96"),
    ("pcmu", lambda: pcmu("pay0")),
    ("pcma", lambda: f"{AUDIO} ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay0"),
    ("l16", lambda: l16("pay0")),
    ("l16-mono", lambda: l16("pay0", 44100, 1, 11)),
    ("l16-8k", lambda: l16("pay0", 8000, 1, 96)),
    ("mpa", lambda: f"{AUDIO} ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! rtpmpapay name=pay0 pt=14"),
    ("gsm", lambda: f"{AUDIO} ! audio/x-raw,rate=8000,channels=1 ! gsmenc ! rtpgsmpay name=pay0 pt=3"),
    ("av", lambda: f"{h264('pay0')} {aac('pay1')}"),
    ("h264-aac-latm", lambda: f"{h264('pay0')} {aac('pay1', 97, 'rtpmp4apay')}"),
    ("mp4v-aac", lambda: f"{mp4v('pay0')} {aac('pay1')}"),
    ("h263p-amr", lambda: f"{h263('pay0', 'rtph263ppay', 96)} {amr('pay1')}"),
    ("h263-amr", lambda: f"{h263('pay0')} {amr('pay1')}"),
    ("jpeg-pcmu", lambda: f"{jpeg('pay0')} {pcmu('pay1')}"),
    ("jpeg-l16", lambda: f"{jpeg('pay0')} {l16('pay1', 8000, 1, 96)}"),
])

VOD_SECONDS = 20


class VodFactory(GstRtspServer.RTSPMediaFactory):
    """The /vod mount: its file is made at the first DESCRIBE, not at start."""

    def __init__(self, media_dir):
        super().__init__()
        self.media_dir = media_dir

    def do_create_element(self, url):
        path = make_vod_file(self.media_dir)
        return Gst.parse_launch(f"( filesrc location={path} ! qtdemux name=d"
                                " d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1"
                                " d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )")


class RequestLog:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1) if path else None

    def write(self, line):
        if self.file:
            self.file.write(line + "\n")


def make_vod_file(media_dir):
    """The /vod file, made once with ffmpeg and published by rename."""
    path = os.path.join(media_dir, "vod.mp4")
    if os.path.exists(path):
        return path
    os.makedirs(media_dir, mode=0o700, exist_ok=True)
    temp = f"{path}.{os.getpid()}.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc=size=320x240:rate=15:duration={VOD_SECONDS}",
                    "-f", "lavfi", "-i", f"sine=frequency=440:duration={VOD_SECONDS}",
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15", "-bf", "0",
                    "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", temp],
                   check=True, stdout=subprocess.DEVNULL)
    os.replace(temp, path)
    return path


def fix_mpeg4_times(media):
    """Copies input buffer times onto avenc_mpeg4's output (see the top)."""
    element = media.get_element()
    it = element.iterate_recurse()
    while True:
        ok, child = it.next()
        if ok != Gst.IteratorResult.OK:
            break
        if not child.get_name().startswith("mp4venc"):
            continue
        times = collections.deque()

        def on_input(pad, info, times=times):
            times.append(info.get_buffer().pts)
            return Gst.PadProbeReturn.OK

        def on_output(pad, info, times=times):
            if times:
                buffer = info.get_buffer()
                pts = times.popleft()
                buffer.pts = pts
                buffer.dts = pts
            return Gst.PadProbeReturn.OK

        child.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_input)
        child.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_output)


def set_auth_methods(auth, methods):
    """gst_rtsp_auth_set_supported_methods with a mask the binding refuses."""
    library = ctypes.CDLL("libgstrtspserver-1.0.so.0")
    ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
    ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    pointer = ctypes.pythonapi.PyCapsule_GetPointer(auth.__gpointer__, None)
    library.gst_rtsp_auth_set_supported_methods.argtypes = [ctypes.c_void_p, ctypes.c_int]
    library.gst_rtsp_auth_set_supported_methods(pointer, methods)


def lower_transports(names):
    flags = 0
    table = {"udp": GstRtsp.RTSPLowerTrans.UDP, "tcp": GstRtsp.RTSPLowerTrans.TCP,
             "mcast": GstRtsp.RTSPLowerTrans.UDP_MCAST}
    for name in names:
        if name not in table:
            raise SystemExit(f"unknown protocol {name!r} (udp, tcp, mcast)")
        flags |= int(table[name])
    return GstRtsp.RTSPLowerTrans(flags)


class Server:
    def __init__(self, args):
        self.args = args
        self.log = RequestLog(args.request_log)
        self.protocols = [p for p in args.protocols.split(",") if p]
        self.server = GstRtspServer.RTSPServer()
        self.server.set_address(args.address)
        self.server.set_service(str(args.port))
        mounts = self.server.get_mount_points()
        for name, launch in MOUNTS.items():
            self.add(mounts, "/" + name, launch(), secure=False)
            if args.auth:
                self.add(mounts, "/secure/" + name, launch(), secure=True)
        self.add(mounts, "/vod", None, secure=False)
        if args.auth:
            self.add(mounts, "/secure/vod", None, secure=True)
            self.server.set_auth(self.make_auth())
        self.server.connect("client-connected", self.on_client)
        GLib.timeout_add(500, self.clean_sessions)

    def add(self, mounts, path, launch, secure):
        if launch is None:
            factory = VodFactory(self.args.media_dir)
        else:
            factory = GstRtspServer.RTSPMediaFactory()
            factory.set_launch(f"( {launch} )")
        multicast = "mcast" in self.protocols
        factory.set_shared(self.args.shared or multicast)
        factory.set_protocols(lower_transports(self.protocols))
        if multicast:
            pool = GstRtspServer.RTSPAddressPool()
            pool.add_range("224.3.0.1", "224.3.0.10", 45000, 45100, 1)
            factory.set_address_pool(pool)
        if "mp4v" in path:
            factory.connect("media-configure", lambda f, media: fix_mpeg4_times(media))
        if self.args.auth:
            permissions = GstRtspServer.RTSPPermissions()
            permissions.add_permission_for_role("user", "media.factory.access", True)
            permissions.add_permission_for_role("user", "media.factory.construct", True)
            permissions.add_permission_for_role("anonymous", "media.factory.access", True)
            permissions.add_permission_for_role("anonymous", "media.factory.construct", not secure)
            factory.set_permissions(permissions)
        mounts.add_factory(path, factory)

    def make_auth(self):
        user = self.args.user or os.environ.get("LMS_PEER_RTSP_USER", "")
        password = self.args.password or os.environ.get("LMS_PEER_RTSP_PASSWORD", "")
        if not user:
            raise SystemExit("--auth needs --user/--password or LMS_PEER_RTSP_USER/LMS_PEER_RTSP_PASSWORD")
        auth = GstRtspServer.RTSPAuth()
        auth.set_realm(REALM)
        anonymous = GstRtspServer.RTSPToken.new()
        anonymous.set_string("media.factory.role", "anonymous")
        auth.set_default_token(anonymous)
        token = GstRtspServer.RTSPToken.new()
        token.set_string("media.factory.role", "user")
        methods = {"basic": int(GstRtsp.RTSPAuthMethod.BASIC), "digest": int(GstRtsp.RTSPAuthMethod.DIGEST)}
        wanted = ["basic", "digest"] if self.args.auth == "both" else [self.args.auth]
        mask = 0
        for method in wanted:
            mask |= methods[method]
        set_auth_methods(auth, mask)
        if "basic" in wanted:
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        if "digest" in wanted:
            auth.add_digest(user, password, token)
        return auth

    def clean_sessions(self):
        self.server.get_session_pool().cleanup()
        return True

    # Observations for the tests ------------------------------------------------
    def on_client(self, server, client):
        connection = client.get_connection()
        self.log.write(f"CONNECT {connection.get_ip()}")
        if self.args.session_timeout:
            client.connect("new-session", lambda c, session: session.set_timeout(self.args.session_timeout))
        for signal_name in ("options-request", "describe-request", "setup-request", "play-request",
                            "pause-request", "teardown-request", "get-parameter-request",
                            "set-parameter-request", "announce-request", "record-request"):
            client.connect(signal_name, self.on_request)
        client.connect("play-request", self.on_play)
        client.connect("handle-response", self.on_response)

    def on_request(self, client, context):
        request = context.request
        _, method, uri, _ = request.parse_request()
        self.log.write(f"REQUEST {GstRtsp.rtsp_method_as_text(method)} {uri}"
                       f" cseq={header(request, GstRtsp.RTSPHeaderField.CSEQ)}"
                       f" session={header(request, GstRtsp.RTSPHeaderField.SESSION)}"
                       f" auth={header(request, GstRtsp.RTSPHeaderField.AUTHORIZATION).split(' ')[0]}")

    def on_play(self, client, context):
        if not self.args.server_request:
            return
        session = context.session
        url = context.uri.get_request_uri() if context.uri else "*"

        def send():
            for name in self.args.server_request:
                result, message = GstRtsp.rtsp_message_new_request(SERVER_REQUESTS[name], url)
                if result != GstRtsp.RTSPResult.OK:
                    continue
                client.send_message(session, message)
                self.log.write(f"SENT {name}")
            return False

        GLib.timeout_add(200, send)

    def on_response(self, client, context):
        response = context.response
        if response is None:
            return
        _, code, _, _ = response.parse_response()
        self.log.write(f"RESPONSE {int(code)} cseq={header(response, GstRtsp.RTSPHeaderField.CSEQ)}")


def header(message, field):
    result, value = message.get_header(field, 0)
    return value if result == GstRtsp.RTSPResult.OK and value else "-"


SERVER_REQUESTS = {"OPTIONS": GstRtsp.RTSPMethod.OPTIONS, "GET_PARAMETER": GstRtsp.RTSPMethod.GET_PARAMETER,
                   "SET_PARAMETER": GstRtsp.RTSPMethod.SET_PARAMETER, "ANNOUNCE": GstRtsp.RTSPMethod.ANNOUNCE,
                   "REDIRECT": GstRtsp.RTSPMethod.REDIRECT}


def main():
    parser = argparse.ArgumentParser(description="RTSP server for loopback tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--protocols", default="udp,tcp")
    parser.add_argument("--session-timeout", type=int, default=0)
    parser.add_argument("--auth", choices=["basic", "digest", "both"])
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--shared", action="store_true")
    parser.add_argument("--server-request", action="append", default=[], choices=sorted(SERVER_REQUESTS))
    parser.add_argument("--request-log", default="")
    parser.add_argument("--media-dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                                           f"lms-rtsp-peer-{os.getuid()}"))
    args = parser.parse_args()
    if args.list:
        for name in list(MOUNTS) + ["vod"]:
            print(name)
        return 0

    Gst.init(None)
    loop = GLib.MainLoop()
    server = Server(args)
    if server.server.attach(None) == 0:
        print("cannot listen", file=sys.stderr)
        return 2
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, number, lambda *_: (loop.quit(), False)[1])
    print(f"READY port={server.server.get_bound_port()}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
