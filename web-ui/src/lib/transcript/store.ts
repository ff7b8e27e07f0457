// The live transcript of the window: per meeting id, the final utterances of both tracks (a short
// list for display, the full history for saving and analysis) and the newest partial text of
// each track. Messages without a meeting id are the assistant's own microphone, under the key "".

export type TranscriptSource = "me" | "other";

export interface LiveTranscriptEntry {
  text: string;
  timestamp: string;
  source: TranscriptSource;
}

export interface Interims {
  me: string;
  other: string;
}

export const DISPLAY_LIMIT = 50;
export const HISTORY_LIMIT = 5000;
export const TEXT_LIMIT = 5000;

export const NO_INTERIMS: Interims = Object.freeze({ me: "", other: "" });

/** Whether a new partial text continues the previous one (rather than starting a new phrase). */
export function continues(previous: string, next: string): boolean {
  if (!previous || next.startsWith(previous)) return true;
  const need = Math.max(8, Math.floor(previous.length / 2));
  let common = 0;
  const n = Math.min(previous.length, next.length);
  while (common < n && previous[common] === next[common]) common++;
  return common >= need;
}

const keyOf = (recapId: string | null | undefined) => recapId ?? "";

interface Pending {
  text: Interims;
  timestamp: { me: string; other: string };
}

export class TranscriptStore {
  /** Displayed entries per key: replaced (never mutated) on every change. */
  entriesByRecap: Record<string, LiveTranscriptEntry[]> = {};
  /** Newest partial texts per key: replaced on every change. */
  latestInterimByRecap: Record<string, Interims> = {};
  /** Full history per key; appending to it is not a change of the views. */
  readonly fullHistoryByRecapRef: { current: Record<string, LiveTranscriptEntry[]> } = { current: {} };
  private pending = new Map<string, Pending>();

  constructor(private readonly now: () => Date = () => new Date()) {}

  /** Files one transcript message. */
  update(text: string, isFinal: boolean, timestamp: string, source: TranscriptSource, recapId?: string | null): void {
    const key = keyOf(recapId);
    const t = text.length > TEXT_LIMIT ? text.slice(text.length - TEXT_LIMIT) : text;
    const p = this.pendingOf(key);
    if (isFinal) {
      this.append(key, [{ text: t, timestamp, source }]);
      this.setInterim(key, p, source, "", "");
      return;
    }
    const previous = p.text[source];
    if (previous && !continues(previous, t)) {
      this.append(key, [{ text: previous, timestamp: p.timestamp[source] || this.now().toISOString(), source }]);
    }
    this.setInterim(key, p, source, t, timestamp);
  }

  /** Commits the pending partial texts of a key ("me" first), then empties them. */
  flushInterim(recapId?: string | null): void {
    const key = keyOf(recapId);
    const p = this.pending.get(key);
    if (!p) return;
    const out: LiveTranscriptEntry[] = [];
    for (const source of ["me", "other"] as const) {
      if (p.text[source]) out.push({ text: p.text[source], timestamp: p.timestamp[source] || this.now().toISOString(), source });
    }
    if (out.length) this.append(key, out);
    this.pending.set(key, { text: { me: "", other: "" }, timestamp: { me: "", other: "" } });
    if (this.latestInterimByRecap[key]) this.latestInterimByRecap = { ...this.latestInterimByRecap, [key]: NO_INTERIMS };
  }

  clear(): void {
    this.entriesByRecap = {};
    this.latestInterimByRecap = {};
    this.fullHistoryByRecapRef.current = {};
    this.pending.clear();
  }

  entries(recapId?: string | null): LiveTranscriptEntry[] {
    return this.entriesByRecap[keyOf(recapId)] ?? [];
  }

  history(recapId?: string | null): LiveTranscriptEntry[] {
    return this.fullHistoryByRecapRef.current[keyOf(recapId)] ?? [];
  }

  private pendingOf(key: string): Pending {
    let p = this.pending.get(key);
    if (!p) {
      p = { text: { me: "", other: "" }, timestamp: { me: "", other: "" } };
      this.pending.set(key, p);
    }
    return p;
  }

  private setInterim(key: string, p: Pending, source: TranscriptSource, text: string, timestamp: string): void {
    const changed = p.text[source] !== text;
    p.text = { ...p.text, [source]: text };
    p.timestamp = { ...p.timestamp, [source]: timestamp };
    if (changed) this.latestInterimByRecap = { ...this.latestInterimByRecap, [key]: p.text };
  }

  private append(key: string, added: LiveTranscriptEntry[]): void {
    const full = this.fullHistoryByRecapRef.current;
    const history = [...(full[key] ?? []), ...added];
    full[key] = history.length > HISTORY_LIMIT ? history.slice(history.length - HISTORY_LIMIT) : history;
    const shown = [...(this.entriesByRecap[key] ?? []), ...added];
    this.entriesByRecap = {
      ...this.entriesByRecap,
      [key]: shown.length > DISPLAY_LIMIT ? shown.slice(shown.length - DISPLAY_LIMIT) : shown,
    };
  }
}
