"""Reference peer for the benchmarks: the same root route, token middleware and a settings-style
authenticated route, and the meeting stream relay, written with FastAPI and run by uvicorn
(Debian's packages)."""
import hmac
import os
from datetime import datetime, timezone

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse

TOKEN = os.environ.get("HALVO_PHONE_BACKEND_TOKEN", "").strip()
EXEMPT = {"/", "/api/status/chat-begin", "/api/status/chat-beat", "/api/status/chat-end"}

app = FastAPI(title="reference")


@app.middleware("http")
async def token_middleware(request: Request, call_next):
    if request.method == "OPTIONS" or not TOKEN or request.url.path in EXEMPT \
            or request.url.path.startswith("/media/"):
        return await call_next(request)
    presented = request.headers.get("X-Halvo-Zadaz-Token") or request.query_params.get("token") or ""
    if not hmac.compare_digest(presented, TOKEN):
        return JSONResponse({"detail": "Invalid or missing backend token"}, status_code=401)
    return await call_next(request)


@app.get("/")
async def root():
    return {"service": "Halvo Zadaz", "version": "1.0.0", "status": "healthy",
            "time": datetime.now(timezone.utc).isoformat()}


SETTINGS = {"default_model": "claude-sonnet-4-5", "language": "system", "theme": "dark",
            "camera_mode": "on_demand", "audio_mode": "on_demand", "onboarding_complete": False}


@app.get("/settings")
async def get_settings():
    return SETTINGS


# The meeting stream relay: each /ws/recap/{channel} connection opens its own dictation socket
# (RECAP_BENCH_DICTATION_URL) and forwards every message unchanged, awaiting each send, while a
# task reads what the dictation socket answers.
import asyncio  # noqa: E402

import websockets  # noqa: E402
from fastapi import WebSocket, WebSocketDisconnect  # noqa: E402

DICTATION_URL = os.environ.get("RECAP_BENCH_DICTATION_URL", "")


@app.websocket("/ws/recap/{channel}")
async def recap_audio_websocket(websocket: WebSocket, channel: str):
    if channel not in ("mic", "system"):
        await websocket.close(code=4400, reason=f"unknown channel '{channel}'")
        return
    await websocket.accept()
    if channel == "system":
        await asyncio.sleep(0.6)
    try:
        upstream = await websockets.connect(DICTATION_URL, max_size=8 * 1024 * 1024,
                                            ping_interval=20, ping_timeout=30)
    except Exception:
        await websocket.close(code=1011, reason="dictation relay unavailable")
        return

    async def read_upstream():
        try:
            async for _ in upstream:
                pass
        except Exception:
            pass

    reader = asyncio.create_task(read_upstream())
    try:
        while True:
            msg = await websocket.receive()
            if msg["type"] == "websocket.disconnect":
                break
            if msg.get("bytes"):
                await upstream.send(msg["bytes"])
            elif msg.get("text"):
                await upstream.send(msg["text"])
    except WebSocketDisconnect:
        pass
    finally:
        reader.cancel()
        await upstream.close()
