#!/usr/bin/python3
"""A stand-in for the product's backend, for tests of the relay's link.

It serves the link's WebSocket (ws, or wss with --cert/--key) at /api/v1/relay/link, sends the
challenge, checks the hello's signature with the key the hello carries (and, with --expect-key,
that it is the relay's), and bridges TCP clients to link connections: each TCP connection is an
open (0x10), each channel frame a data message (0x11) without its length prefix, a close 0x12.

It reports on standard output, one JSON object a line:
  {"ev":"listening","ws":PORT,"tcp":PORT}
  {"ev":"link","n":N}                       a WebSocket came in (N counts them from 1)
  {"ev":"hello","ok":BOOL,"key":HEX,"status":{...},"why":TEXT}
  {"ev":"msg","type":T,"id":ID,"len":N}     each relay message after the hello
  {"ev":"status","status":{...}}            a 0x20 status message
  {"ev":"plaintext","id":ID}                a data payload that reads like a request
  {"ev":"tcp","id":ID}                      a TCP client became connection ID
  {"ev":"down","n":N,"code":C}              the WebSocket ended (C: the relay's close code)
  {"ev":"reopened","n":N}                   every 64th reopen of a flood (below)
  {"ev":"done","cmd":WORD}                  a command was carried out
and takes commands on standard input, one a line:
  first HEX     a later link's first message is these bytes instead of a challenge (one link
                each, in the order given)
  silent        a later link gets no first message at all (in the same order as first); pings
                are still answered
  send HEX      sends the bytes as one binary message on the current link
  text TEXT     sends a text message on the current link
  close         closes the current link (code 1000)
  flood ID N    opens ids ID to ID+N-1 and opens each again at once whenever the relay closes
                it; the relay's messages for these ids are counted, not reported
"""

import argparse
import asyncio
import json
import os
import ssl
import sys

import websockets
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

LABEL = b"vantoric relay 1 link"
PATH = "/api/v1/relay/link"
OPEN, DATA, CLOSED, STATUS = 0x10, 0x11, 0x12, 0x20


def report(**ev):
    sys.stdout.write(json.dumps(ev, sort_keys=True) + "\n")
    sys.stdout.flush()


class Backend:
    def __init__(self, expect_key):
        self.expect_key = expect_key
        self.links = 0
        self.ws = None  # the current link, after a good hello
        self.first = []  # replacements for the challenge, one per link, in order
        self.next_id = 1
        self.tcp = {}  # id -> StreamWriter
        self.flood = set()  # ids opened again whenever the relay closes them
        self.reopened = 0

    async def send(self, data):
        if self.ws is not None:
            try:
                await self.ws.send(data)
            except websockets.ConnectionClosed:
                pass

    def check_hello(self, challenge, hello):
        if len(hello) < 1 + 65 + 64 or hello[0] != 0x02:
            return False, "", None, "not a hello"
        key, sig, rest = hello[1:66], hello[66:130], hello[130:]
        try:
            status = json.loads(rest)
        except ValueError:
            return False, key.hex(), None, "status is not JSON"
        try:
            pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), key)
            der = encode_dss_signature(int.from_bytes(sig[:32], "big"),
                                       int.from_bytes(sig[32:], "big"))
            pub.verify(der, LABEL + challenge, ec.ECDSA(hashes.SHA256()))
        except (ValueError, InvalidSignature):
            return False, key.hex(), status, "bad signature"
        if self.expect_key and key.hex() != self.expect_key:
            return False, key.hex(), status, "not the relay's key"
        return True, key.hex(), status, ""

    async def link(self, ws, path):
        self.links += 1
        n = self.links
        report(ev="link", n=n)
        if path != PATH:
            await ws.close(1008)
            return
        challenge = os.urandom(32)
        first = self.first.pop(0) if self.first else bytes([0x01]) + challenge
        if first is None:
            # The library answers the relay's pings while this waits for its close.
            await ws.wait_closed()
            report(ev="down", n=n, code=ws.close_code)
            return
        await ws.send(first)
        try:
            hello = await ws.recv()
            ok, key, status, why = self.check_hello(challenge, hello if isinstance(hello, bytes)
                                                    else b"")
            if ok:
                self.ws = ws  # before the report, so a test that saw it may use the link
            report(ev="hello", ok=ok, key=key, status=status, why=why)
            if not ok:
                await ws.close(1008)
                return
            async for m in ws:
                if not isinstance(m, bytes) or len(m) < 1:
                    report(ev="msg", type=-1, id=-1, len=len(m))
                    continue
                if m[0] == STATUS:
                    report(ev="msg", type=STATUS, id=-1, len=len(m) - 1)
                    report(ev="status", status=json.loads(m[1:]))
                    continue
                cid = int.from_bytes(m[1:5], "big") if len(m) >= 5 else -1
                if cid in self.flood:
                    if m[0] == CLOSED:
                        await self.send(bytes([OPEN]) + cid.to_bytes(4, "big"))
                        self.reopened += 1
                        if self.reopened % 64 == 0:
                            report(ev="reopened", n=self.reopened)
                    continue
                report(ev="msg", type=m[0], id=cid, len=len(m) - 5)
                w = self.tcp.get(cid)
                if m[0] == DATA:
                    if b'"t":' in m[5:]:
                        report(ev="plaintext", id=cid)
                    if w is not None:
                        w.write(len(m[5:]).to_bytes(4, "big") + m[5:])
                elif m[0] == CLOSED and w is not None:
                    self.tcp.pop(cid, None)
                    w.close()
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.ws is ws:
                self.ws = None
                for w in self.tcp.values():
                    w.close()
                self.tcp.clear()
            report(ev="down", n=n, code=ws.close_code)

    async def phone(self, reader, writer):
        if self.ws is None:
            writer.close()
            return
        cid = self.next_id
        self.next_id += 1
        self.tcp[cid] = writer
        report(ev="tcp", id=cid)
        await self.send(bytes([OPEN]) + cid.to_bytes(4, "big"))
        try:
            while True:
                n = int.from_bytes(await reader.readexactly(4), "big")
                payload = await reader.readexactly(n)
                await self.send(bytes([DATA]) + cid.to_bytes(4, "big") + payload)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        if self.tcp.pop(cid, None) is not None:
            await self.send(bytes([CLOSED]) + cid.to_bytes(4, "big"))
        writer.close()

    async def commands(self):
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                os._exit(0)
            word, _, arg = line.strip().partition(" ")
            if word == "first":
                self.first.append(bytes.fromhex(arg))
            elif word == "silent":
                self.first.append(None)
            elif word == "send":
                await self.send(bytes.fromhex(arg))
            elif word == "text":
                await self.send(arg)
            elif word == "flood":
                first, n = (int(a) for a in arg.split())
                for cid in range(first, first + n):
                    self.flood.add(cid)
                    await self.send(bytes([OPEN]) + cid.to_bytes(4, "big"))
            elif word == "close" and self.ws is not None:
                await self.ws.close(1000)
            report(ev="done", cmd=word)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--expect-key", default="")
    args = ap.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    b = Backend(args.expect_key)
    wss = await websockets.serve(b.link, "127.0.0.1", 0, ssl=ctx, max_size=2 << 20,
                                 ping_interval=20)
    tcp = await asyncio.start_server(b.phone, "127.0.0.1", 0)
    report(ev="listening", ws=wss.sockets[0].getsockname()[1],
           tcp=tcp.sockets[0].getsockname()[1])
    await b.commands()


asyncio.run(main())
