# A JetKVM's signalling WebSocket for the tests (websockets, plain ws on 127.0.0.1). Answers
# read from the JSON control file at each connection: "status" refuses the upgrade with that
# HTTP status, "need_cookie" refuses one without an authToken cookie with 401; "script" is a
# list of text messages sent, in order, once the offer came; "close" ends the connection after
# them. The Cookie header and every message received are appended to the log file as JSON lines.
# Usage: jetkvm_signal.py CONTROL LOG; prints the port it listens on, then "end" once a
# connection has ended and everything it brought is in the log.
import asyncio, http, json, sys
import websockets

control_path, log_path = sys.argv[1], sys.argv[2]

def control():
    try:
        with open(control_path) as f:
            c = json.load(f)
            return c if isinstance(c, dict) else {}
    except Exception:
        return {}

def log(entry):
    with open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")

async def check(path, headers):
    c = control()
    log({"path": path, "cookie": headers.get("Cookie", ""), "agent": headers.get("User-Agent", "")})
    if path != "/webrtc/signaling/client":
        return (http.HTTPStatus(404), [], b"")
    if "status" in c:
        return (http.HTTPStatus(c["status"]), [], b"")
    if c.get("need_cookie") and not headers.get("Cookie", "").startswith("authToken="):
        return (http.HTTPStatus(401), [], b"")
    return None

async def handler(ws, path):
    c = control()
    try:
        async for m in ws:
            log({"got": m if isinstance(m, str) else "<binary>"})
            try:
                t = json.loads(m).get("type")
            except Exception:
                t = None
            if t == "offer":
                for s in c.get("script", []):
                    await ws.send(s)
                if c.get("close"):
                    await ws.close()
                    return
    except websockets.ConnectionClosed:
        pass
    finally:
        print("end", flush=True)

async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=check) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
