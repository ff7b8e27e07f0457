// The fake dictation's side of a recording: which of its streams relays the operator's
// microphone and which the system sound (told apart by the bridge double's tones), and the
// transcripts a test makes the cloud send on them.
import { createHash } from "node:crypto";
import { expect } from "vitest";
import { cloud } from "./harness";

/** One 60 ms frame of the bridge double's tone at a sample offset (as it makes them). */
function toneFrameHash(hz: number, offset: number): string {
  const samples = new Int16Array(2880);
  for (let i = 0; i < samples.length; i++) samples[i] = Math.round(8191 * Math.sin((2 * Math.PI * hz * (offset + i)) / 48000));
  return createHash("sha256").update(Buffer.from(samples.buffer)).digest("hex");
}

interface StreamView {
  id: number;
  user: string;
  language: string | null;
  open: boolean;
  frames?: Array<{ kind: string; sha256?: string }>;
}

const MIC_HASHES = new Set(Array.from({ length: 400 }, (_, k) => toneFrameHash(1500, k * 2880)));

/** The open streams of one recording (picked by its language or its user), by meeting channel. */
export async function streamsByChannel(of: { language?: string; user?: string }): Promise<{ mic: number; system: number }> {
  let found: { mic?: number; system?: number } = {};
  await expect
    .poll(
      async () => {
        const { streams } = await cloud().svc<{ streams: StreamView[] }>("dictation", "GET", "streams?frames=1");
        found = {};
        for (const s of streams) {
          if (!s.open || (of.language !== undefined && s.language !== of.language) || (of.user !== undefined && s.user !== of.user)) continue;
          const first = s.frames?.find((f) => f.kind === "binary");
          if (!first) continue;
          found[MIC_HASHES.has(first.sha256!) ? "mic" : "system"] = s.id;
        }
        return found.mic !== undefined && found.system !== undefined;
      },
      { timeout: 20_000 },
    )
    .toBe(true);
  return found as { mic: number; system: number };
}

/** The cloud transcribes `text` on a stream, as a final utterance. */
export async function say(stream: number, text: string) {
  await cloud().svc("dictation", "POST", `streams/${stream}/send`, { buffer: text });
}
