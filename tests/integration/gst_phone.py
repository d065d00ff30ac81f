#!/usr/bin/python3
"""GStreamer's webrtcbin playing the phone of a live session, as a process of its own (run it
inside the test's network namespace): it offers to receive H.264 video with the channels
"input" and "tick", posts the offer to the session route from the owner's address, decodes
the video with libav and prints one JSON line a tenth of a second with what it has seen:
{"colour": [r, g, b] | null, "frames": n, "width": w, "height": h, "ticks": n,
 "opened": [labels], "state": "...", "sps": "6 hex digits" | absent}, where "sps" is
profile_idc, the constraint flags and level_idc of the first sequence set received; "answer"
lines report the route's status and the answer's profile-level-id first.

Usage: gst_phone.py NODE REQUEST_ID [SECONDS]
"""

import http.client
import json
import re
import socket
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

PHONE = "127.0.0.3"
CAPS = ("application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
        "rtcp-fb-nack-pli=(boolean)true")


def post_offer(node, rid, sdp):
    conn = http.client.HTTPConnection(node, 8640, timeout=30)
    conn.sock = socket.create_connection((node, 8640), timeout=30, source_address=(PHONE, 0))
    conn.request("POST", f"/v1/requests/{rid}/session",
                 json.dumps({"type": "offer", "sdp": sdp}),
                 {"Content-Type": "application/json", "User-Agent": "GStreamer/1.22 webrtcbin"})
    r = conn.getresponse()
    return r.status, r.read().decode()


def main():
    node, rid = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    Gst.init(None)
    seen = {"colour": None, "frames": 0, "width": 0, "height": 0, "ticks": 0, "opened": [],
            "state": "new"}
    lock = threading.Lock()
    loop = GLib.MainLoop()
    pipe = Gst.Pipeline.new("phone")
    webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
    webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    pipe.add(webrtc)
    webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY,
                Gst.Caps.from_string(CAPS))
    channels = []

    def on_sample(sink):
        sample = sink.emit("pull-sample")
        caps = sample.get_caps().get_structure(0)
        w, h = caps.get_value("width"), caps.get_value("height")
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        if ok:
            data = info.data
            stride = (w * 3 + 3) & ~3
            sums = [0, 0, 0]
            count = 0
            for y in range(0, h, max(1, h // 16)):
                for x in range(0, w, max(1, w // 16)):
                    i = y * stride + x * 3
                    for c in range(3):
                        sums[c] += data[i + c]
                    count += 1
            buf.unmap(info)
            with lock:
                seen.update(colour=[s // count for s in sums], width=w, height=h,
                            frames=seen["frames"] + 1)
        return Gst.FlowReturn.OK

    def note_sps(_, info):
        buf = info.get_buffer()
        ok, mapped = buf.map(Gst.MapFlags.READ)
        if ok:
            for nal in re.split(b"\x00\x00\x01", bytes(mapped.data))[1:]:
                if len(nal) >= 4 and nal[0] & 0x1F == 7:
                    with lock:
                        seen.setdefault("sps", nal[1:4].hex())
                    break
            buf.unmap(mapped)
        return Gst.PadProbeReturn.OK

    def on_pad(_, pad):
        if pad.direction != Gst.PadDirection.SRC:
            return
        with lock:
            seen["pad"] = True
        # Annex B out of the depayloader, so that the sequence sets travel in the buffers.
        decode = Gst.parse_bin_from_description(
            "rtph264depay name=depay request-keyframe=true ! "
            "video/x-h264,stream-format=byte-stream ! "
            "avdec_h264 automatic-request-sync-points=true ! "
            "videoconvert ! video/x-raw,format=RGB ! "
            "appsink name=sink emit-signals=true sync=false max-buffers=2 drop=true", True)
        decode.get_by_name("depay").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER,
                                                                   note_sps)
        pipe.add(decode)
        decode.sync_state_with_parent()
        decode.get_by_name("sink").connect("new-sample", on_sample)
        pad.link(decode.get_static_pad("sink"))
        # The decoder is linked once the stream's pad appears, which on a busy machine can be
        # after the first key frame went by: ask for one (a PLI), as a phone's player does.
        decode.get_static_pad("sink").send_event(Gst.Event.new_custom(
            Gst.EventType.CUSTOM_UPSTREAM,
            Gst.Structure.new_from_string("GstForceKeyUnit, all-headers=(boolean)true")))

    webrtc.connect("pad-added", on_pad)

    def watch_channel(ch):
        label = ch.get_property("label")

        def opened(*_):
            with lock:
                seen["opened"].append(label)

        def data(_, b):
            if label == "tick":
                with lock:
                    seen["ticks"] += 1

        ch.connect("on-open", opened)
        ch.connect("on-message-data", data)
        channels.append(ch)

    def on_answer(status, body):
        answer = json.loads(body) if status == 200 else None
        found = re.search(r"profile-level-id=([0-9a-fA-F]{6})", answer["sdp"]) if answer else None
        print(json.dumps({"answer": status, "body": body if status != 200 else "",
                          "profile_level_id": found.group(1).lower() if found else None}),
              flush=True)
        if status != 200:
            loop.quit()
            return
        _, msg = GstSdp.SDPMessage.new_from_text(answer["sdp"])
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
        webrtc.emit("set-remote-description", desc, Gst.Promise.new())

    def offer_when_gathered(*_):
        if webrtc.get_property("ice-gathering-state") != GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            return
        sdp = webrtc.get_property("local-description").sdp.as_text()
        threading.Thread(target=lambda: GLib.idle_add(on_answer, *post_offer(node, rid, sdp)),
                         daemon=True).start()

    def on_offer(promise):
        reply = promise.get_reply()
        if not reply or not reply.has_field("offer"):
            print(f"no offer: {reply.to_string() if reply else None}", file=sys.stderr, flush=True)
            return
        offer = reply.get_value("offer")
        webrtc.connect("notify::ice-gathering-state", offer_when_gathered)
        webrtc.emit("set-local-description", offer, Gst.Promise.new())

    def negotiate():
        webrtc.emit("create-offer", None, Gst.Promise.new_with_change_func(on_offer))
        return False

    # One offer, made once the channels exist, rather than one per negotiation-needed signal:
    # an offer made from the first could leave the channels out.
    pipe.set_state(Gst.State.PLAYING)
    for label in ("input", "tick"):
        watch_channel(webrtc.emit("create-data-channel", label, None))
    GLib.idle_add(negotiate)

    def report():
        # Never call into webrtcbin while holding the lock: webrtcbin emits its channels'
        # signals (opened, data) with its own lock held, and their handlers take ours, so
        # reading a property under ours could leave both threads waiting on each other for good.
        state = webrtc.get_property("connection-state").value_nick
        with lock:
            seen["state"] = state
            line = json.dumps(seen)
        print(line, flush=True)
        return True

    GLib.timeout_add(100, report)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    pipe.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
