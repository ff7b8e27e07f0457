// Applies the backend settings' camera_mode and audio_mode to the two engines: "always_on"
// starts the engine (the microphone retried once), "off" stops it and tells the backend,
// "on_demand" leaves it to the backend's requests; while the microphone should always be on
// and is not recording, a watchdog starts it again once.
import { useEffect, useRef } from "react";
import { useTranslation } from "@/i18n";
import { toast } from "@/lib/ui/toast";
import type { SocketSlot } from "@/lib/transcript/MediaProvider";

export const ALWAYS_ON_DELAY_MS = 150;
export const AUDIO_RETRY_MS = 1_500;
export const AUDIO_WATCHDOG_MS = 5_000;

export interface SensoryModesInput {
  cameraMode: string | undefined;
  audioMode: string | undefined;
  isRecording: boolean;
  startCamera: () => Promise<boolean>;
  stopCamera: () => void;
  startAudio: () => Promise<boolean>;
  stopAudio: () => void;
  wsRefStore: { current: SocketSlot | null };
}

/** Sends `msg` on the window's event socket when it is open. */
export function sendOnEventSocket(store: { current: SocketSlot | null }, msg: object) {
  const ws = store.current?.current;
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
}

export function useSensoryModes(input: SensoryModesInput) {
  const { t } = useTranslation();
  const latest = useRef(input);
  latest.current = input;
  const tr = useRef(t);
  tr.current = t;
  const cameraMode = input.cameraMode ?? "off";
  const audioMode = input.audioMode ?? "off";
  const applied = useRef<{ camera: string | null; audio: string | null }>({ camera: null, audio: null });
  // Each application of a mode gets a number; a start of an older one does nothing more.
  const generation = useRef({ camera: 0, audio: 0 });
  const pending = useRef<{ camera: Array<ReturnType<typeof setTimeout>>; audio: Array<ReturnType<typeof setTimeout>> }>({
    camera: [],
    audio: [],
  });
  const clearPending = (sense: "camera" | "audio") => {
    pending.current[sense].forEach(clearTimeout);
    pending.current[sense] = [];
  };

  useEffect(() => {
    if (applied.current.camera === cameraMode) return;
    const previous = applied.current.camera;
    applied.current.camera = cameraMode;
    const gen = ++generation.current.camera;
    clearPending("camera");
    const io = latest.current;
    if (previous === "always_on" && cameraMode !== "always_on") io.stopCamera();
    if (cameraMode === "off") {
      io.stopCamera();
      sendOnEventSocket(io.wsRefStore, { type: "sense_deactivated", sense: "camera" });
      return;
    }
    if (cameraMode !== "always_on") return;
    pending.current.camera.push(
      setTimeout(async () => {
        const ok = await latest.current.startCamera();
        if (generation.current.camera !== gen) {
          latest.current.stopCamera();
          return;
        }
        if (ok) sendOnEventSocket(latest.current.wsRefStore, { type: "sense_activated", sense: "camera" });
      }, ALWAYS_ON_DELAY_MS),
    );
  }, [cameraMode]);

  useEffect(() => {
    if (applied.current.audio === audioMode) return;
    const previous = applied.current.audio;
    applied.current.audio = audioMode;
    const gen = ++generation.current.audio;
    clearPending("audio");
    const io = latest.current;
    if (previous === "always_on" && audioMode !== "always_on") io.stopAudio();
    if (audioMode === "off") {
      io.stopAudio();
      sendOnEventSocket(io.wsRefStore, { type: "sense_deactivated", sense: "audio" });
      return;
    }
    if (audioMode !== "always_on") return;
    const current = () => generation.current.audio === gen;
    const attempt = async (retry: boolean) => {
      const ok = await latest.current.startAudio();
      if (!current()) {
        latest.current.stopAudio();
        return;
      }
      if (ok) {
        sendOnEventSocket(latest.current.wsRefStore, { type: "sense_activated", sense: "audio" });
        return;
      }
      if (retry) {
        console.warn("[SensoryModes] Audio start failed, retrying in 1.5s...");
        pending.current.audio.push(setTimeout(() => void attempt(false), AUDIO_RETRY_MS));
        return;
      }
      console.warn("[SensoryModes] Audio failed after retry, resetting ref for re-trigger");
      applied.current.audio = null;
      toast.error(tr.current("logic.hooks.audio.micActivationFailed"));
    };
    pending.current.audio.push(setTimeout(() => void attempt(true), ALWAYS_ON_DELAY_MS));
  }, [audioMode]);

  // The microphone watchdog: always on but not recording, 5 s later one more start.
  const recording = input.isRecording;
  useEffect(() => {
    if (audioMode !== "always_on" || recording) return;
    const timer = setTimeout(async () => {
      if (await latest.current.startAudio()) {
        sendOnEventSocket(latest.current.wsRefStore, { type: "sense_activated", sense: "audio" });
      }
    }, AUDIO_WATCHDOG_MS);
    return () => clearTimeout(timer);
  }, [audioMode, recording]);

  useEffect(
    () => () => {
      generation.current.camera++;
      generation.current.audio++;
      clearPending("camera");
      clearPending("audio");
      applied.current = { camera: null, audio: null };
      latest.current.stopCamera();
      latest.current.stopAudio();
    },
    [],
  );
}
