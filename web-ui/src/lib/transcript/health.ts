// The health of the two capture channels, as the desktop program and the backend report it.

export type CaptureState = "ok" | "reconnecting" | "stalled" | "failed";
export type StreamState = "connecting" | "ok" | "reconnecting" | "low_audio" | "stalled" | "failed";
export type ChannelName = "mic" | "system";

export interface ChannelHealth {
  capture: CaptureState;
  stream: StreamState;
  detail: string | null;
  /** Milliseconds since the epoch of the latest update; 0 before the first. */
  ts: number;
  recoverable: boolean;
}

export interface RecapHealth {
  mic: ChannelHealth;
  system: ChannelHealth;
}

export const INITIAL_CHANNEL_HEALTH: ChannelHealth = Object.freeze({
  capture: "ok",
  stream: "ok",
  detail: null,
  ts: 0,
  recoverable: false,
}) as ChannelHealth;

export const INITIAL_RECAP_HEALTH: RecapHealth = { mic: INITIAL_CHANNEL_HEALTH, system: INITIAL_CHANNEL_HEALTH };

export interface HealthUpdate {
  channel: ChannelName;
  kind: "capture" | "stream";
  state: string;
  detail: string | null;
  recoverable?: boolean;
}

/** The health after one update: its kind takes the state; without a flag, "ok" clears `recoverable`. */
export function applyHealth(h: RecapHealth, u: HealthUpdate, now: number): RecapHealth {
  const prev = h[u.channel];
  const recoverable = typeof u.recoverable === "boolean" ? u.recoverable : u.state === "ok" ? false : prev.recoverable;
  const next: ChannelHealth = { ...prev, [u.kind]: u.state, detail: u.detail ?? null, ts: now, recoverable };
  return { ...h, [u.channel]: next };
}

const BADNESS = ["ok", "low_audio", "connecting", "reconnecting", "stalled", "failed"];

/** The worst of the capture and stream states of both channels. */
export function worstHealth(h: RecapHealth): string {
  const states = [h.mic.capture, h.mic.stream, h.system.capture, h.system.stream];
  return states.reduce((worst, s) => (BADNESS.indexOf(s) > BADNESS.indexOf(worst) ? s : worst), "ok");
}
