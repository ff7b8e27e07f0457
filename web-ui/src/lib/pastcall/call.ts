// What the past-call screens read from a stored call: its transcript as display segments, the
// segments an analysis can be asked for, the stored analysis, the other party's name and whether
// the analysis may still be on its way.
import type { AnalysisSegment } from "@/lib/agents/speechAnalysis";
import type { PhoneSession } from "@/lib/records";

/** The columns of one call that the past-call view reads. */
export const CALL_DETAILS_SELECT =
  "id, call_sid, from_number, to_number, direction, status, duration, transcription, ai_conversation, summary, speech_analytics, created_at, recording_sid, recording_storage_path, recording_status, agent_id, analysis, user_id, team_id, current_step_index, forbidden_triggers";

export type CallDetails = Omit<PhoneSession, "org_uuid" | "started_at" | "price" | "price_unit" | "transcription"> & {
  /** As stored: a list of segments, that list as JSON text, or an object with a `messages` list. */
  transcription: unknown;
};

export interface PastSegment {
  role: "agent" | "client";
  content: string;
  track: "outbound" | "inbound";
  timestamp?: string | number;
}

function storedList(transcription: unknown): unknown[] {
  let v = transcription;
  if (typeof v === "string") {
    if (v === "") return [];
    try {
      v = JSON.parse(v);
    } catch {
      return [];
    }
  }
  if (Array.isArray(v)) return v;
  if (v && typeof v === "object" && Array.isArray((v as { messages?: unknown }).messages)) return (v as { messages: unknown[] }).messages;
  return [];
}

/** The stored transcript in display form; anything unreadable is an empty transcript. */
export function pastCallSegments(transcription: unknown): PastSegment[] {
  const out: PastSegment[] = [];
  for (const e of storedList(transcription)) {
    if (!e || typeof e !== "object" || Array.isArray(e)) continue;
    const o = e as Record<string, unknown>;
    const track = o.track === "outbound" ? "outbound" : "inbound";
    const content = typeof o.text === "string" ? o.text : typeof o.content === "string" ? o.content : "";
    const timestamp = typeof o.timestamp === "string" || typeof o.timestamp === "number" ? o.timestamp : undefined;
    out.push({ role: track === "outbound" ? "agent" : "client", content, track, ...(timestamp === undefined ? {} : { timestamp }) });
  }
  return out;
}

/** The segments an analysis is asked for: every one with words in it, in order. */
export function analysisTranscript(segments: readonly PastSegment[]): AnalysisSegment[] {
  return segments
    .filter((s) => s.content.trim() !== "")
    .map((s) => ({ text: s.content, track: s.track, ...(typeof s.timestamp === "string" ? { timestamp: s.timestamp } : {}) }));
}

export interface SpeechAnalytics {
  positive_points: string[];
  negative_points: string[];
  summary: string;
  customer_email: string | null;
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && x.trim() !== "") : []);

/** The stored analysis, or null when the call has none. */
export function speechAnalyticsOf(v: unknown): SpeechAnalytics | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  return {
    positive_points: texts(o.positive_points),
    negative_points: texts(o.negative_points),
    summary: typeof o.summary === "string" ? o.summary : "",
    customer_email: typeof o.customer_email === "string" ? o.customer_email : null,
  };
}

/** The other party: the caller of an inbound call, else the number called; empty when unknown. */
export function contactNumberOf(call: Pick<CallDetails, "direction" | "from_number" | "to_number">): string {
  return ((call.direction === "inbound" ? call.from_number : call.to_number) ?? "").trim();
}

/** How long after a call's end its analysis may still be running. */
export const ANALYSIS_WINDOW_MS = 5 * 60_000;

/** The time after which a call without an analysis will not get one by itself: its end (start
 * plus length) and the window; null when the start time is unreadable. */
export function analysisDeadline(call: Pick<CallDetails, "created_at" | "duration">): number | null {
  const start = Date.parse(call.created_at ?? "");
  if (Number.isNaN(start)) return null;
  return start + Math.max(0, call.duration ?? 0) * 1000 + ANALYSIS_WINDOW_MS;
}
