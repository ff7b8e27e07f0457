#!/usr/bin/python3
"""Test WebSocket server for the meeting stream client (Python `websockets`, an independent
implementation). Prints one JSON line per event on standard output; the first line is
{"event": "listening", "port": N}.

Modes:
  accept    accept every connection and record what arrives
  redirect  /r/<n>/<rest> answers 302 to /r/<n-1>/<rest> (and /r/0/<rest> to /<rest>)
  stall     accept, then stop reading from the socket
  close1011 accept, then close with 1011 "dictation relay unavailable"
"""
import asyncio
import http
import json
import sys

import websockets
from websockets.legacy.server import WebSocketServerProtocol

MODE = sys.argv[1] if len(sys.argv) > 1 else "accept"
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0


def out(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


class Protocol(WebSocketServerProtocol):
    async def pong(self, data=b""):
        out(event="ping", conn=id(self))
        await super().pong(data)


async def process_request(path, headers):
    out(event="request", path=path, upgrade=headers.get("Upgrade", ""),
        protocol=headers.get("Sec-WebSocket-Protocol"),
        extensions=headers.get("Sec-WebSocket-Extensions"))
    if MODE == "redirect" and path.startswith("/r/"):
        parts = path.split("/", 3)
        n = int(parts[2])
        rest = parts[3] if len(parts) > 3 else ""
        target = f"/r/{n - 1}/{rest}" if n > 0 else "/" + rest
        return (http.HTTPStatus.FOUND, [("Location", target)], b"")
    return None


async def handler(ws, path):
    conn = id(ws)
    out(event="open", path=path, conn=conn)
    if MODE == "close1011":
        await ws.close(1011, "dictation relay unavailable")
        out(event="closed", conn=conn, code=1011)
        return
    if MODE == "stall":
        ws.transport.pause_reading()
        out(event="stalled", conn=conn)
        await ws.wait_closed()
        out(event="closed", conn=conn, code=ws.close_code)
        return
    try:
        async for msg in ws:
            if isinstance(msg, bytes):
                first = int.from_bytes(msg[:2], "little", signed=True) if len(msg) >= 2 else None
                out(event="binary", conn=conn, len=len(msg), first=first)
            else:
                out(event="text", conn=conn, data=msg)
    except websockets.ConnectionClosed:
        pass
    out(event="closed", conn=conn, code=ws.close_code)


async def main():
    async with websockets.serve(handler, "127.0.0.1", PORT, process_request=process_request,
                                create_protocol=Protocol, max_size=None, ping_interval=None,
                                compression=None, close_timeout=1) as server:
        port = server.sockets[0].getsockname()[1]
        out(event="listening", port=port)
        loop = asyncio.get_running_loop()
        # Ends when the test closes our standard input.
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
