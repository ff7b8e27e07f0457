// A call's transcript in the forms the recording hands on: stored items and display segments.
import type { TranscriptItem } from "@/lib/records";
import type { LiveTranscriptEntry } from "@/lib/transcript";

export interface TranscriptSegment {
  role: "agent" | "client";
  content: string;
  track: "outbound" | "inbound";
  timestamp: string;
}

export function toItem(e: LiveTranscriptEntry): TranscriptItem {
  return { text: e.text, track: e.source === "me" ? "outbound" : "inbound", timestamp: e.timestamp };
}

export function toSegment(e: LiveTranscriptEntry): TranscriptSegment {
  return e.source === "me"
    ? { role: "agent", content: e.text, track: "outbound", timestamp: e.timestamp }
    : { role: "client", content: e.text, track: "inbound", timestamp: e.timestamp };
}
