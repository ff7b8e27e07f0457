// The messages of the backend's event hub that the interface handles: each type's fields are
// read (defaults filled in, required ones checked) and handed to its callback.

export type StreamState = "connecting" | "ok" | "reconnecting" | "stalled" | "failed";
const STREAM_STATES: readonly string[] = ["connecting", "ok", "reconnecting", "stalled", "failed"];

export interface CanvasSlide {
  title: string;
  content: string;
  layout: string;
}

export interface TaskPayload {
  task_id: string;
  response: string;
  sequence_id?: string;
  conversation_id?: string;
}

export interface EventCallbacks {
  onConnect?: () => void;
  onDisconnect?: () => void;
  onPong?: () => void;
  onTaskTriggered?: (task: unknown, conversationId?: string) => void;
  onTaskResponse?: (p: TaskPayload) => void;
  onTaskError?: (taskId: string, error: string, conversationId?: string) => void;
  onTaskFired?: (p: { task_id: string; title: string; result_summary: string; success: boolean }) => void;
  onTerminalApprovalRequest?: (p: { approval_id: string; command: string; origin: "tunnel" | "local"; sequence_id?: string }) => void;
  onTerminalApprovalResult?: (p: { approval_id: unknown; approved: unknown }) => void;
  onPlanApprovalRequest?: (p: { approval_id: string }) => void;
  onPlanApprovalResult?: (p: { approval_id: string }) => void;
  onNewSequence?: (p: { sequence_id: string; message: string; source: string; is_new?: unknown; force_new?: unknown }) => void;
  onSequenceChunk?: (p: { sequence_id: string; chunk: string }) => void;
  onSequenceDone?: (p: { sequence_id: string; full_response: string }) => void;
  onWakeWordDetected?: () => void;
  onVoiceTrigger?: (p: { wake_id: string; transcription: string; timestamp: string }) => void;
  onVoiceTriggerResponse?: (p: { wake_id: string; response: string; sequence_id?: string; timestamp: string }) => void;
  onActivateSenseRequest?: (sense: string) => void;
  onSenseAck?: (sense: string, active: boolean) => void;
  onTranscriptionUpdate?: (text: string, isFinal: boolean, timestamp: string, source: "me" | "other", recapId: string | null) => void;
  onRecapStreamHealth?: (channel: "mic" | "system", state: StreamState, detail: string | null) => void;
  onMemoryUpdated?: (category: string) => void;
  onSettingsUpdated?: () => void;
  onNotification?: (p: { title: string; message: string; level: string }) => void;
  onCanvasOpen?: (type: string, title: string) => void;
  onCanvasUpdate?: (content: string) => void;
  onCanvasAddSlide?: (slide: CanvasSlide, index: number) => void;
  onCanvasNavigate?: (slide: number) => void;
  onCanvasClose?: () => void;
  onTaskStreamStart?: (taskId: string, title: string) => void;
  onTaskStreamChunk?: (taskId: string, chunk: string) => void;
  onTaskStreamDone?: (p: { task_id: string; result_preview?: unknown; conversation_id?: unknown; success: boolean }) => void;
  onTaskStreamError?: (taskId: string, error: string) => void;
  onSkillLearned?: (p: { skill_id: string; title: string; category: string; tags: unknown[] }) => void;
  onAudioStreamStart?: (streamId: string) => void;
  onAudioStreamChunk?: (streamId: string, chunk: string) => void;
  onAudioStreamEnd?: (streamId: string, durationMs: number) => void;
}

type Message = Record<string, unknown>;

/** A required field: present, not null and not an empty text. */
function has(m: Message, key: string): boolean {
  const v = m[key];
  return v !== undefined && v !== null && v !== "";
}
const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
const optText = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const now = () => new Date().toISOString();

/** Hands one parsed message to its callback; other types and incomplete messages are ignored. */
export function dispatchEvent(m: Message, cb: EventCallbacks): void {
  switch (m.type) {
    case "pong":
      cb.onPong?.();
      return;
    case "transcription_update": {
      const isFinal = typeof m.is_final === "boolean" ? m.is_final : true;
      const source = m.source === "other" ? "other" : "me";
      const recapId = typeof m.recap_id === "string" ? m.recap_id : null;
      const t = text(m.text);
      console.log("[ws] transcription_update frame", { text: t, is_final: isFinal, source: m.source, recap_id: m.recap_id });
      cb.onTranscriptionUpdate?.(t, isFinal, text(m.timestamp, now()), source, recapId);
      return;
    }
    case "recap_stream_health": {
      const channel = m.channel === "system" ? "system" : "mic";
      const state = typeof m.state === "string" && STREAM_STATES.includes(m.state) ? (m.state as StreamState) : "ok";
      cb.onRecapStreamHealth?.(channel, state, typeof m.detail === "string" ? m.detail : null);
      return;
    }
    case "settings_updated":
      cb.onSettingsUpdated?.();
      return;
    case "notification":
      if (!has(m, "title") || !has(m, "message")) return;
      cb.onNotification?.({ title: text(m.title), message: text(m.message), level: text(m.level, "info") });
      return;
    case "canvas_open":
      cb.onCanvasOpen?.(text(m.canvas_type, "html"), text(m.title));
      return;
    case "canvas_update":
      cb.onCanvasUpdate?.(text(m.content));
      return;
    case "canvas_add_slide": {
      const s = m.slide && typeof m.slide === "object" ? (m.slide as Message) : undefined;
      const slide = s
        ? { title: text(s.title), content: text(s.content), layout: text(s.layout, "default") }
        : { title: "", content: "", layout: "default" };
      cb.onCanvasAddSlide?.(slide, typeof m.index === "number" ? m.index : 0);
      return;
    }
    case "canvas_navigate":
      cb.onCanvasNavigate?.(typeof m.slide === "number" ? m.slide : 0);
      return;
    case "canvas_close":
      cb.onCanvasClose?.();
      return;
    case "activate_sense":
      if (has(m, "sense")) cb.onActivateSenseRequest?.(text(m.sense));
      return;
    case "sense_ack":
      if (has(m, "sense")) cb.onSenseAck?.(text(m.sense), m.active === true);
      return;
    case "audio_stream_start":
      if (has(m, "stream_id")) cb.onAudioStreamStart?.(text(m.stream_id));
      return;
    case "audio_stream_chunk":
      if (has(m, "stream_id") && has(m, "chunk")) cb.onAudioStreamChunk?.(text(m.stream_id), text(m.chunk));
      return;
    case "audio_stream_end":
      if (has(m, "stream_id")) cb.onAudioStreamEnd?.(text(m.stream_id), typeof m.duration_ms === "number" ? m.duration_ms : 0);
      return;
    case "wake_word_detected":
      cb.onWakeWordDetected?.();
      return;
    case "new_sequence":
      if (!has(m, "sequence_id") || !has(m, "message")) return;
      cb.onNewSequence?.({
        sequence_id: text(m.sequence_id),
        message: text(m.message),
        source: text(m.source, "external"),
        is_new: m.is_new,
        force_new: m.force_new,
      });
      return;
    case "sequence_chunk":
      if (!has(m, "sequence_id") || !("chunk" in m)) return;
      cb.onSequenceChunk?.({ sequence_id: text(m.sequence_id), chunk: text(m.chunk) });
      return;
    case "sequence_done":
      if (!has(m, "sequence_id") || !("full_response" in m)) return;
      cb.onSequenceDone?.({ sequence_id: text(m.sequence_id), full_response: text(m.full_response) });
      return;
    case "voice_trigger":
      if (!has(m, "wake_id")) return;
      cb.onVoiceTrigger?.({ wake_id: text(m.wake_id), transcription: text(m.transcription), timestamp: text(m.timestamp, now()) });
      return;
    case "voice_trigger_response":
      if (!has(m, "wake_id") || !("response" in m)) return;
      cb.onVoiceTriggerResponse?.({
        wake_id: text(m.wake_id),
        response: text(m.response),
        sequence_id: optText(m.sequence_id),
        timestamp: text(m.timestamp, now()),
      });
      return;
    case "skill_learned":
      if (!has(m, "skill_id")) return;
      cb.onSkillLearned?.({
        skill_id: text(m.skill_id),
        title: text(m.title),
        category: text(m.category),
        tags: Array.isArray(m.tags) ? m.tags : [],
      });
      return;
    case "memory_updated":
      if (has(m, "category")) cb.onMemoryUpdated?.(text(m.category));
      return;
    case "task_triggered":
    case "task_execution_started":
      if (has(m, "task")) cb.onTaskTriggered?.(m.task, optText(m.conversation_id));
      return;
    case "task_response":
    case "task_execution_done": {
      const needsResponse = m.type === "task_response";
      if (!has(m, "task_id") || (needsResponse && !has(m, "response"))) return;
      cb.onTaskResponse?.({
        task_id: text(m.task_id),
        response: text(m.response),
        sequence_id: optText(m.sequence_id),
        conversation_id: optText(m.conversation_id),
      });
      return;
    }
    case "task_error":
      if (!has(m, "task_id") || !has(m, "error")) return;
      console.error("[WS] Task error:", m.task_id, m.error);
      cb.onTaskError?.(text(m.task_id), text(m.error), optText(m.conversation_id));
      return;
    case "task_fired":
      if (!has(m, "task_id")) return;
      cb.onTaskFired?.({
        task_id: text(m.task_id),
        title: text(m.title),
        result_summary: text(m.result_summary),
        success: typeof m.success === "boolean" ? m.success : true,
      });
      return;
    case "task_stream_start":
      if (has(m, "task_id")) cb.onTaskStreamStart?.(text(m.task_id), text(m.title));
      return;
    case "task_stream_chunk":
      if (has(m, "task_id") && "chunk" in m) cb.onTaskStreamChunk?.(text(m.task_id), text(m.chunk));
      return;
    case "task_stream_done":
      if (!has(m, "task_id")) return;
      cb.onTaskStreamDone?.({
        task_id: text(m.task_id),
        result_preview: m.result_preview,
        conversation_id: m.conversation_id,
        success: typeof m.success === "boolean" ? m.success : true,
      });
      return;
    case "task_stream_error":
      if (has(m, "task_id")) cb.onTaskStreamError?.(text(m.task_id), text(m.error, "Unknown error"));
      return;
    case "terminal_approval_request": {
      if (!has(m, "approval_id") || !has(m, "command")) return;
      const args = m.args && typeof m.args === "object" ? (m.args as Message) : {};
      cb.onTerminalApprovalRequest?.({
        approval_id: text(m.approval_id),
        command: text(m.command),
        origin: args.origin === "tunnel" ? "tunnel" : "local",
        sequence_id: optText(m.sequence_id),
      });
      return;
    }
    case "terminal_approval_result":
      if (!("approval_id" in m) || !("approved" in m)) return;
      cb.onTerminalApprovalResult?.({ approval_id: m.approval_id, approved: m.approved });
      return;
    case "plan_approval_request":
      if (has(m, "approval_id")) cb.onPlanApprovalRequest?.({ approval_id: text(m.approval_id) });
      return;
    case "plan_approval_result":
      if (has(m, "approval_id")) cb.onPlanApprovalResult?.({ approval_id: text(m.approval_id) });
      return;
    default:
      return;
  }
}

/** The toast text of a fired task's summary: its first 100 characters and "..." when longer. */
export function summaryPreview(summary: string): string {
  return summary.length > 100 ? `${summary.slice(0, 100)}...` : summary;
}
