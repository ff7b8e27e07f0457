// The microphone engine: the microphone captured at 16 kHz, turned into 16-bit PCM by the
// worklet /pcm-processor.js (128 samples a block) and sent block by block to the backend's
// audio socket while it is open and the engine is not muted.
import { useCallback, useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { useTranslation } from "@/i18n";
import { queryKeys } from "@/lib/api/query";
import type { Settings } from "@/lib/api/settings";
import { RECONNECT_DELAY_MS, senseSocketUrl, waitOpen } from "./sockets";

export const SAMPLE_RATE = 16_000;
export const WORKLET_URL = "/pcm-processor.js";

export interface MicrophoneState {
  isRecording: boolean;
  isPermissionGranted: boolean;
  isConnected: boolean;
  error: string | null;
  isSupported: boolean;
}

type MicErrorKind = "noMic" | "permissionDenied" | "deviceInUse" | "notSupported" | "unknown";

/** The kind of a capture failure, from the platform's error name. */
export function classifyMicError(e: unknown): MicErrorKind {
  const name = e instanceof Error || e instanceof DOMException ? e.name : "";
  if (name === "NotFoundError" || name === "DevicesNotFoundError") return "noMic";
  if (name === "NotAllowedError" || name === "PermissionDeniedError") return "permissionDenied";
  if (name === "NotReadableError" || name === "TrackStartError" || name === "AbortError") return "deviceInUse";
  if (name === "TypeError" || name === "OverconstrainedError") return "notSupported";
  return "unknown";
}

const supported = () =>
  typeof navigator !== "undefined" && !!navigator.mediaDevices?.getUserMedia && typeof AudioContext !== "undefined";

export function useMicrophoneStream() {
  const { t } = useTranslation();
  const tr = useRef(t);
  tr.current = t;
  // The chosen microphone of the settings, as the window last read them.
  const queryClient = useQueryClient();

  const [state, setState] = useState<MicrophoneState>({
    isRecording: false,
    isPermissionGranted: false,
    isConnected: false,
    error: null,
    isSupported: supported(),
  });
  const patch = useCallback((p: Partial<MicrophoneState>) => setState((s) => ({ ...s, ...p })), []);
  const context = useRef<AudioContext | null>(null);
  const source = useRef<MediaStreamAudioSourceNode | null>(null);
  const worklet = useRef<AudioWorkletNode | null>(null);
  const silence = useRef<GainNode | null>(null);
  const stream = useRef<MediaStream | null>(null);
  const socket = useRef<WebSocket | null>(null);
  const reconnectTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const starting = useRef(false);
  const stopped = useRef(true);
  const muted = useRef(false);

  const release = useCallback(() => {
    if (worklet.current) {
      worklet.current.port.onmessage = null;
      worklet.current.port.close();
    }
    for (const n of [source.current, worklet.current, silence.current]) n?.disconnect();
    source.current = worklet.current = silence.current = null;
    void context.current?.close().catch(() => {});
    context.current = null;
    stream.current?.getTracks().forEach((tr) => tr.stop());
    stream.current = null;
    clearTimeout(reconnectTimer.current);
    const ws = socket.current;
    socket.current = null;
    if (ws) {
      ws.onopen = ws.onclose = ws.onerror = null;
      if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close();
    }
  }, []);

  const stopRecording = useCallback(() => {
    stopped.current = true;
    release();
    patch({ isRecording: false, isConnected: false });
  }, [release, patch]);

  const watch = useCallback(
    (ws: WebSocket) => {
      ws.onclose = () => {
        if (socket.current !== ws) return;
        socket.current = null;
        patch({ isConnected: false });
        if (stopped.current || !stream.current || !worklet.current) return;
        reconnectTimer.current = setTimeout(() => {
          if (stopped.current || !stream.current || !worklet.current) return;
          const next = new WebSocket(senseSocketUrl("/ws/audio"));
          next.binaryType = "arraybuffer";
          socket.current = next;
          next.onopen = () => patch({ isConnected: true });
          watch(next);
        }, RECONNECT_DELAY_MS);
      };
    },
    [patch],
  );

  const startRecording = useCallback(async (): Promise<boolean> => {
    if (!supported()) {
      patch({ error: tr.current("logic.hooks.audio.notSupportedBrowser") });
      return false;
    }
    if (starting.current) return false;
    starting.current = true;
    stopped.current = false;
    release();
    try {
      if (!navigator.mediaDevices.enumerateDevices) {
        patch({ error: tr.current("logic.lib.microphone.mediaDevicesUnavailable") });
        return false;
      }
      const chosen = queryClient.getQueryData<Settings>(queryKeys.settings)?.mic_device_id;
      const device = typeof chosen === "string" ? chosen : "";
      try {
        const media = await navigator.mediaDevices.getUserMedia({
          audio: {
            echoCancellation: true,
            noiseSuppression: true,
            channelCount: 1,
            ...(device ? { deviceId: { exact: device } } : {}),
          },
        });
        stream.current = media;
        patch({ isPermissionGranted: true, error: null });
        const ctx = new AudioContext({ sampleRate: SAMPLE_RATE });
        context.current = ctx;
        if (ctx.state === "suspended") await ctx.resume();
        await ctx.audioWorklet.addModule(WORKLET_URL);
        const src = ctx.createMediaStreamSource(media);
        const node = new AudioWorkletNode(ctx, "pcm-processor");
        const gain = ctx.createGain();
        gain.gain.value = 0;
        src.connect(node);
        node.connect(gain);
        gain.connect(ctx.destination);
        source.current = src;
        worklet.current = node;
        silence.current = gain;
        node.port.onmessage = (e: MessageEvent<ArrayBuffer>) => {
          const ws = socket.current;
          if (!ws || ws.readyState !== WebSocket.OPEN || muted.current || !e.data?.byteLength) return;
          ws.send(e.data);
        };
      } catch (e) {
        // The device list is read only when the capture found no device: read before every
        // start, it waited up to a second (the browser's audio service starting or winding down).
        if (classifyMicError(e) === "noMic") {
          const devices = await navigator.mediaDevices.enumerateDevices().catch(() => [] as MediaDeviceInfo[]);
          if (!devices.some((d) => d.kind === "audioinput")) {
            release();
            patch({ error: tr.current("logic.lib.microphone.noMicOnDevice") });
            return false;
          }
        }
        const kind = classifyMicError(e);
        console.error("[Audio] Error starting recording:", e);
        release();
        patch({ error: tr.current(`logic.lib.microphone.${kind}`), isRecording: false });
        return false;
      }
      let ws: WebSocket | null = null;
      let opened: "open" | "timeout" | "error" | "closed" = "error";
      try {
        ws = new WebSocket(senseSocketUrl("/ws/audio"));
        ws.binaryType = "arraybuffer";
      } catch (e) {
        console.error("[Audio] WebSocket constructor threw error:", e);
      }
      if (ws) {
        socket.current = ws;
        opened = await waitOpen(ws, () => console.error("[Audio] WebSocket error during initial connection"));
        if (opened === "timeout") console.error("[Audio] WebSocket connection timeout (5s)");
      }
      if (opened !== "open" || stopped.current || !ws) {
        release();
        if (!stopped.current) patch({ error: tr.current("logic.hooks.audio.wsConnectFailed") });
        patch({ isRecording: false, isConnected: false });
        return false;
      }
      watch(ws);
      patch({ isConnected: true, isRecording: true });
      return true;
    } finally {
      starting.current = false;
    }
  }, [patch, release, watch, queryClient]);

  const setMuted = useCallback((v: boolean) => {
    muted.current = v;
  }, []);

  useEffect(
    () => () => {
      stopped.current = true;
      release();
    },
    [release],
  );

  return { ...state, startRecording, stopRecording, setMuted };
}
