"""Reference peer for the event-hub benchmark: the /ws event socket and a connection manager
whose broadcast sends one JSON object to every connection in turn, as FastAPI applications do,
plus a route that starts a paced burst of broadcasts. Run by uvicorn (Debian's packages)."""
import asyncio
import json
import time

from fastapi import FastAPI, WebSocket, WebSocketDisconnect

app = FastAPI(title="hub reference")


class ConnectionManager:
    def __init__(self):
        self.active_connections: list[WebSocket] = []

    async def connect(self, ws: WebSocket):
        await ws.accept()
        self.active_connections.append(ws)

    def disconnect(self, ws: WebSocket):
        if ws in self.active_connections:
            self.active_connections.remove(ws)

    async def broadcast(self, message: dict):
        text = json.dumps(message)
        dead = []
        for ws in list(self.active_connections):
            try:
                await ws.send_text(text)
            except Exception:
                dead.append(ws)
        for ws in dead:
            self.disconnect(ws)


manager = ConnectionManager()


@app.websocket("/ws")
async def event_socket(ws: WebSocket):
    await manager.connect(ws)
    try:
        while True:
            data = await ws.receive_text()
            if json.loads(data).get("type") == "ping":
                await ws.send_text('{"type":"pong"}')
    except WebSocketDisconnect:
        manager.disconnect(ws)


@app.get("/bench/connections")
async def connections():
    return {"count": len(manager.active_connections)}


async def burst(count: int, rate: float, pad: str):
    start = time.monotonic_ns()
    period = int(1e9 / rate) if rate > 0 else 0
    for i in range(count):
        if period:
            delay = (start + i * period - time.monotonic_ns()) / 1e9
            if delay > 0:
                await asyncio.sleep(delay)
        await manager.broadcast({"type": "bench", "seq": i, "t": time.monotonic_ns(), "pad": pad})


@app.post("/bench/burst")
async def start_burst(count: int, rate: float = 0, pad: int = 0):
    asyncio.get_running_loop().create_task(burst(count, rate, "x" * pad))
    return {"started": count}
