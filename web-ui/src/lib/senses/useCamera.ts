// The camera engine: the webcam's picture, reduced to 640 × 480 JPEG, sent to the backend's
// camera socket once at the open and then every frame period, for as long as the camera runs.
import { useCallback, useEffect, useRef, useState } from "react";
import { RECONNECT_DELAY_MS, senseSocketUrl, waitOpen, type OpenResult } from "./sockets";

export const FRAME_PERIOD_MS = 3_000;
const FRAME_WIDTH = 640;
const FRAME_HEIGHT = 480;

export interface CameraState {
  isReady: boolean;
  isPermissionGranted: boolean;
  isConnected: boolean;
  error: string | null;
  isSupported: boolean;
  mediaStream: MediaStream | null;
}

const supported = () => typeof navigator !== "undefined" && !!navigator.mediaDevices?.getUserMedia;

/** The base64 text of a JPEG data address, without its prefix. */
function jpegBase64(canvas: HTMLCanvasElement, quality: number): string {
  const url = canvas.toDataURL("image/jpeg", quality);
  const comma = url.indexOf(",");
  return comma < 0 ? "" : url.slice(comma + 1);
}

export function useCamera(framePeriodMs = FRAME_PERIOD_MS) {
  const [state, setState] = useState<CameraState>({
    isReady: false,
    isPermissionGranted: false,
    isConnected: false,
    error: null,
    isSupported: supported(),
    mediaStream: null,
  });
  const patch = useCallback((p: Partial<CameraState>) => setState((s) => ({ ...s, ...p })), []);
  const stream = useRef<MediaStream | null>(null);
  const video = useRef<HTMLVideoElement | null>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const socket = useRef<WebSocket | null>(null);
  const frameTimer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const reconnectTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const stopped = useRef(true);

  const sendFrame = useCallback(() => {
    const v = video.current;
    const c = canvas.current;
    const ws = socket.current;
    if (!v || !c || !ws || ws.readyState !== WebSocket.OPEN) return;
    c.width = FRAME_WIDTH;
    c.height = FRAME_HEIGHT;
    const g = c.getContext("2d");
    if (!g) return;
    g.drawImage(v, 0, 0, FRAME_WIDTH, FRAME_HEIGHT);
    const data = jpegBase64(c, 0.6);
    if (data.length <= 100) return;
    ws.send(JSON.stringify({ type: "frame", data, media_type: "image/jpeg" }));
  }, []);

  const startFrames = useCallback(() => {
    clearInterval(frameTimer.current);
    // The first frame goes out in the next task: the start's caller first tells the backend the
    // eyes are open (sense_activated), so that it keeps this frame instead of dropping it as one
    // of closed eyes, and the page does not spend an encoding on a frame thrown away.
    setTimeout(sendFrame, 0);
    frameTimer.current = setInterval(sendFrame, framePeriodMs);
  }, [sendFrame, framePeriodMs]);

  const forgetSocket = useCallback(() => {
    const ws = socket.current;
    socket.current = null;
    if (ws) {
      ws.onclose = null;
      ws.onerror = null;
      ws.onopen = null;
      if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close();
    }
  }, []);

  const release = useCallback(() => {
    clearTimeout(reconnectTimer.current);
    clearInterval(frameTimer.current);
    forgetSocket();
    stream.current?.getTracks().forEach((t) => t.stop());
    stream.current = null;
    if (video.current) {
      video.current.srcObject = null;
      video.current.remove();
      video.current = null;
    }
  }, [forgetSocket]);

  const stopCamera = useCallback(() => {
    stopped.current = true;
    release();
    patch({ mediaStream: null, isReady: false, isConnected: false });
  }, [release, patch]);

  // After the open: a lost socket stops the frames and is replaced 2 s later, without limit.
  const watch = useCallback(
    (ws: WebSocket) => {
      ws.onclose = () => {
        if (socket.current !== ws) return;
        clearInterval(frameTimer.current);
        socket.current = null;
        patch({ isConnected: false });
        if (stopped.current || !stream.current || !video.current) return;
        reconnectTimer.current = setTimeout(() => {
          if (stopped.current || !stream.current || !video.current) return;
          const next = new WebSocket(senseSocketUrl("/ws/camera"));
          socket.current = next;
          next.onopen = () => {
            patch({ isConnected: true });
            startFrames();
          };
          watch(next);
        }, RECONNECT_DELAY_MS);
      };
    },
    [patch, startFrames],
  );

  const startCamera = useCallback(async (): Promise<boolean> => {
    if (!supported()) {
      patch({ error: "Camera not supported in this browser" });
      return false;
    }
    stopped.current = false;
    release();
    try {
      const media = await navigator.mediaDevices.getUserMedia({
        video: { width: { ideal: 1280 }, height: { ideal: 720 }, facingMode: "user" },
      });
      if (stopped.current) {
        media.getTracks().forEach((t) => t.stop());
        return false;
      }
      stream.current = media;
      patch({ mediaStream: media, isPermissionGranted: true, error: null });
      if (!video.current) {
        const v = document.createElement("video");
        v.muted = true;
        v.playsInline = true;
        v.setAttribute("playsinline", "");
        v.style.display = "none";
        v.dataset.senses = "camera";
        document.body.appendChild(v);
        video.current = v;
      }
      if (!canvas.current) canvas.current = document.createElement("canvas");
      video.current.srcObject = media;
      // The socket opens while the video starts playing: neither waits for the other.
      let ws: WebSocket | null = null;
      let opening: Promise<OpenResult> | null = null;
      try {
        ws = new WebSocket(senseSocketUrl("/ws/camera"));
      } catch (e) {
        console.error("[Camera] WebSocket constructor threw error:", e);
      }
      if (ws) {
        const pending = ws;
        socket.current = pending;
        opening = waitOpen(pending, (e) => {
          console.error("[Camera] ❌ WebSocket ONERROR during initial connection");
          console.error("[Camera] Error event:", e);
          console.error(`[Camera] WebSocket readyState at error: ${pending.readyState}`);
        });
      }
      try {
        await video.current.play();
      } catch (e) {
        if (e instanceof DOMException && e.name === "AbortError") {
          if (ws && socket.current === ws) forgetSocket();
          return false;
        }
        throw e;
      }
      let opened: OpenResult = "error";
      if (ws && opening) {
        const pending = ws;
        opened = await opening;
        if (opened === "timeout") {
          console.error("[Camera] WebSocket connection timeout (5s)");
          console.error(`[Camera] Final readyState: ${pending.readyState} (3=CLOSED)`);
        }
      }
      if (opened !== "open" || stopped.current || !ws) {
        const wasStopped = stopped.current;
        if (!wasStopped) console.error("[Camera] WebSocket failed to connect - cleaning up");
        stopCamera();
        if (!wasStopped) {
          patch({ error: "Impossible de se connecter au backend caméra (WebSocket /ws/camera)", isReady: false });
        }
        return false;
      }
      watch(ws);
      patch({ isConnected: true });
      startFrames();
      patch({ isReady: true });
      return true;
    } catch (e) {
      const message = e instanceof Error && e.message ? e.message : "Failed to access camera";
      console.error("[Camera] Error:", e);
      release();
      patch({ error: message, isPermissionGranted: false, mediaStream: null });
      return false;
    }
  }, [patch, release, stopCamera, watch, startFrames, forgetSocket]);

  const capturePhoto = useCallback((): { data: string; media_type: "image/jpeg" } | null => {
    const v = video.current;
    if (!v || !state.isReady || !v.videoWidth) return null;
    const c = document.createElement("canvas");
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    c.getContext("2d")?.drawImage(v, 0, 0);
    const data = jpegBase64(c, 0.8);
    return data ? { data, media_type: "image/jpeg" } : null;
  }, [state.isReady]);

  useEffect(
    () => () => {
      stopped.current = true;
      release();
    },
    [release],
  );

  // Once the backend has opened the eyes: the frame sent at the socket's opening came before
  // that and was dropped, so the first one it keeps is sent now rather than a period later.
  const sendFrameNow = sendFrame;
  return { ...state, startCamera, stopCamera, capturePhoto, sendFrameNow };
}
