// Which of a team's forbidden expressions the operator has said: a plain, case-insensitive
// substring test on the operator's displayed final entries joined by one blank. Nothing else is
// normalised (accents, apostrophes and punctuation must match as written).

export interface DetectorSegment {
  content: string;
  track?: "outbound" | "inbound" | string;
}

/** The operator's text: every outbound segment, in order, joined by one blank, lower-cased. */
export function operatorText(segments: DetectorSegment[]): string {
  return segments
    .filter((s) => s.track === "outbound")
    .map((s) => s.content ?? "")
    .join(" ")
    .toLowerCase();
}

/** The trimmed entries said in `text` that are not in `detected`, in list order, each once. */
export function findForbidden(text: string, expressions: readonly string[], detected: ReadonlySet<string>): string[] {
  const hits: string[] = [];
  for (const entry of expressions) {
    const e = typeof entry === "string" ? entry.trim() : "";
    if (!e || detected.has(e) || hits.includes(e)) continue;
    if (text.includes(e.toLowerCase())) hits.push(e);
  }
  return hits;
}

/** The in-call assistant's warning for a detected expression (Markdown: the label in bold). */
export function forbiddenWarning(label: string, expression: string): string {
  return `\u26A0\uFE0F **${label}:** "${expression}"`;
}
