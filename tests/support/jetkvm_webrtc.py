# A JetKVM's video for the tests: its signalling WebSocket at /webrtc/signaling/client, plain ws
# and, given a certificate and key, also wss as a real JetKVM serves it with its self-signed
# certificate; an upgrade without the cookie authToken=TOKEN is refused with 401 (TOKEN "-" takes
# any),
# and a WebRTC sender built on aiortc (not GStreamer, so that a mistake shared by both sides of a
# capture cannot pass) that answers an offer with an H.264 track of colour bars, 640x360.
# Usage: jetkvm_webrtc.py HOST TOKEN [CERT KEY]; prints the plain port, then the TLS port if any,
# on one line.
import asyncio, base64, http, json, ssl, sys

import numpy as np
import websockets
from aiortc import (RTCConfiguration, RTCPeerConnection, RTCSessionDescription,
                    VideoStreamTrack)
from aiortc.sdp import candidate_from_sdp
from av import VideoFrame

host, token = sys.argv[1], sys.argv[2]

COLOURS = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0),
           (192, 0, 192), (192, 0, 0), (0, 0, 192), (16, 16, 16)]


class Bars(VideoStreamTrack):
    def __init__(self):
        super().__init__()
        img = np.zeros((360, 640, 3), dtype=np.uint8)
        for i, c in enumerate(COLOURS):
            img[:, i * 80:(i + 1) * 80] = c
        self.img = img

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = VideoFrame.from_ndarray(self.img, format="rgb24")
        frame.pts, frame.time_base = pts, time_base
        return frame


async def check(path, headers):
    if path != "/webrtc/signaling/client":
        return (http.HTTPStatus(404), [], b"")
    if token != "-" and headers.get("Cookie", "") != "authToken=" + token:
        return (http.HTTPStatus(401), [], b"")
    return None


async def handler(ws, path):
    # No STUN server: host candidates only, nothing leaves the test's namespaces.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        async for m in ws:
            msg = json.loads(m)
            if msg.get("type") == "offer":
                desc = json.loads(base64.b64decode(msg["data"]["sd"]))
                await pc.setRemoteDescription(RTCSessionDescription(desc["sdp"], desc["type"]))
                pc.addTrack(Bars())
                await pc.setLocalDescription(await pc.createAnswer())
                ans = {"type": "answer", "sdp": pc.localDescription.sdp}
                await ws.send(json.dumps({"type": "answer",
                                          "data": base64.b64encode(json.dumps(ans).encode()).decode()}))
            elif msg.get("type") == "new-ice-candidate":
                d = msg["data"]
                c = candidate_from_sdp(d["candidate"].split(":", 1)[1])
                c.sdpMid, c.sdpMLineIndex = d.get("sdpMid"), d.get("sdpMLineIndex")
                await pc.addIceCandidate(c)
    except websockets.ConnectionClosed:
        pass
    finally:
        await pc.close()


async def main():
    async with websockets.serve(handler, host, 0, process_request=check) as srv:
        ports = [srv.sockets[0].getsockname()[1]]
        if len(sys.argv) > 4:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(sys.argv[3], sys.argv[4])
            tls = await websockets.serve(handler, host, 0, process_request=check, ssl=ctx)
            ports.append(tls.sockets[0].getsockname()[1])
        print(" ".join(map(str, ports)), flush=True)
        await asyncio.Future()

asyncio.run(main())
