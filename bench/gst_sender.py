#!/usr/bin/python3
"""The reference sender of bench/live_session.py: one X window captured by GStreamer
(ximagesrc ! videoconvert ! x264enc tune=zerolatency ! rtph264pay ! webrtcbin) and offered to
a phone. Prints its offer as one JSON line once its candidates are gathered, reads the answer as
one JSON line from standard input, then streams until killed.

Usage: gst_sender.py WINDOW_ID
"""

import json
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

PIPELINE = (
    "ximagesrc xid={xid} use-damage=false show-pointer=false ! video/x-raw,framerate=60/1 ! "
    "videoconvert ! video/x-raw,format=I420 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast bitrate=6000 key-int-max=120 ! "
    "video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 "
    "aggregate-mode=zero-latency ! application/x-rtp,media=video,encoding-name=H264,payload=96 ! "
    "webrtcbin name=send bundle-policy=max-bundle")


def main():
    Gst.init(None)
    pipe = Gst.parse_launch(PIPELINE.format(xid=sys.argv[1]))
    webrtc = pipe.get_by_name("send")
    loop = GLib.MainLoop()

    def gathered(*_):
        if webrtc.get_property("ice-gathering-state") != GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            return
        sdp = webrtc.get_property("local-description").sdp.as_text()
        print(json.dumps({"type": "offer", "sdp": sdp}), flush=True)
        threading.Thread(target=read_answer, daemon=True).start()

    def read_answer():
        answer = json.loads(sys.stdin.readline())
        _, msg = GstSdp.SDPMessage.new_from_text(answer["sdp"])
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
        webrtc.emit("set-remote-description", desc, Gst.Promise.new())

    def on_offer(promise):
        reply = promise.get_reply()
        if not reply or not reply.has_field("offer"):
            return
        webrtc.connect("notify::ice-gathering-state", gathered)
        webrtc.emit("set-local-description", reply.get_value("offer"), Gst.Promise.new())

    sent = []

    def negotiate(*_):
        if not sent:
            sent.append(True)
            webrtc.emit("create-offer", None, Gst.Promise.new_with_change_func(on_offer))

    webrtc.connect("on-negotiation-needed", negotiate)
    pipe.set_state(Gst.State.PLAYING)
    loop.run()


if __name__ == "__main__":
    main()
