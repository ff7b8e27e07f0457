// Records the shell answers and sends, as it sends them.

export interface CaptureState {
  recording: boolean;
  paused: boolean;
  meeting_id: string | null;
  duration_ms: number;
  file_path: string | null;
}

export type CaptureChannel = "mic" | "system";

export interface CaptureHealth {
  channel: CaptureChannel;
  state: "ok" | "reconnecting" | "stalled" | "failed";
  detail: string | null;
  recoverable: boolean;
}

export interface StreamHealth {
  channel: CaptureChannel;
  state: "connecting" | "ok" | "reconnecting" | "low_audio";
  attempt: number;
  detail: string | null;
}

export interface MeetingCardPayload {
  recap_id: string;
  title?: string | null;
  starts_at_iso?: string | null;
  meeting_url?: string | null;
}

export type MediaPermission = "granted" | "denied" | "not-determined";

export interface MediaPermissionStatus {
  microphone: MediaPermission;
  camera: MediaPermission;
}

export interface UpdateInfo {
  version: string;
  downloadUrl: string;
}
