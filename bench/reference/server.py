"""Reference peer for the benchmarks: the same root route, token middleware and a settings-style
authenticated route, written with FastAPI and run by uvicorn (Debian's packages)."""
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
