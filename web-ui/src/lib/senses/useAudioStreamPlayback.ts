// Playback of the speech the backend streams as MP3 chunks: one stream at a time, through a
// media source, ending on the element's end or at the latest after a fallback time.
import { useCallback, useEffect, useMemo, useRef } from "react";

export const PLAYED_IDS_KEY = "halvo_played_audio_ids";
export const MAX_PLAYED_IDS = 100;
export const MAX_QUEUED_CHUNKS = 200;
const DRAIN_POLL_MS = 50;

interface Playback {
  source: MediaSource | null;
  buffer: SourceBuffer | null;
  audio: HTMLAudioElement | null;
  url: string | null;
  queue: Uint8Array[];
  appending: boolean;
  started: boolean;
  timers: Array<ReturnType<typeof setTimeout>>;
  polls: Array<ReturnType<typeof setInterval>>;
}

/** Records `id` as played, keeping the newest MAX_PLAYED_IDS. */
export function rememberPlayed(id: string) {
  let ids: string[] = [];
  try {
    const raw = JSON.parse(localStorage.getItem(PLAYED_IDS_KEY) ?? "[]");
    if (Array.isArray(raw)) ids = raw.filter((x) => typeof x === "string");
  } catch {
    ids = [];
  }
  ids = [...ids.filter((x) => x !== id), id].slice(-MAX_PLAYED_IDS);
  try {
    localStorage.setItem(PLAYED_IDS_KEY, JSON.stringify(ids));
  } catch {
    /* storage full or unavailable: the page's own set still knows */
  }
}

function decode(b64: string): Uint8Array | null {
  try {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

const mseMpeg = () => typeof MediaSource !== "undefined" && MediaSource.isTypeSupported("audio/mpeg");

export function useAudioStreamPlayback(onEnded: () => void) {
  const ended = useRef(onEnded);
  ended.current = onEnded;
  const streams = useRef(new Map<string, Playback>());
  const endedIds = useRef(new Set<string>());

  const teardown = useCallback((p: Playback) => {
    p.timers.forEach(clearTimeout);
    p.polls.forEach(clearInterval);
    p.timers = [];
    p.polls = [];
    if (p.url) URL.revokeObjectURL(p.url);
    p.url = null;
    if (p.audio) {
      p.audio.pause();
      p.audio.removeAttribute("src");
      p.audio.load();
      p.audio.onended = null;
    }
    p.queue = [];
  }, []);

  const stopAllStreams = useCallback(() => {
    for (const p of streams.current.values()) teardown(p);
    streams.current.clear();
  }, [teardown]);

  const pump = useCallback((p: Playback) => {
    const b = p.buffer;
    if (!b || p.appending || b.updating || p.queue.length === 0) return;
    const chunk = p.queue.shift()!;
    p.appending = true;
    try {
      b.appendBuffer(chunk as BufferSource);
    } catch (e) {
      console.warn("[AudioStream] appendBuffer error:", e);
      p.appending = false;
    }
  }, []);

  const handleStreamStart = useCallback(
    (id: string) => {
      stopAllStreams();
      const p: Playback = { source: null, buffer: null, audio: null, url: null, queue: [], appending: false, started: false, timers: [], polls: [] };
      streams.current.set(id, p);
      if (!mseMpeg()) {
        console.warn("[AudioStream] MSE audio/mpeg not supported, will signal playback ended on stream end");
        return;
      }
      const source = new MediaSource();
      const audio = new Audio();
      p.source = source;
      p.audio = audio;
      p.url = URL.createObjectURL(source);
      audio.src = p.url;
      source.addEventListener("sourceopen", () => {
        try {
          const buffer = source.addSourceBuffer("audio/mpeg");
          p.buffer = buffer;
          buffer.addEventListener("updateend", () => {
            p.appending = false;
            if (!p.started && audio.paused) {
              p.started = true;
              audio.play().catch((e) => console.warn("[AudioStream] Autoplay blocked:", e));
            }
            pump(p);
          });
          pump(p);
        } catch (e) {
          console.warn("[AudioStream] Failed to create SourceBuffer:", e);
        }
      });
    },
    [stopAllStreams, pump],
  );

  const handleStreamChunk = useCallback(
    (id: string, chunk: string) => {
      const p = streams.current.get(id);
      if (!p) return;
      const bytes = decode(chunk);
      if (!bytes) return;
      p.queue.push(bytes);
      if (p.queue.length > MAX_QUEUED_CHUNKS) {
        const dropped = p.queue.length - MAX_QUEUED_CHUNKS;
        p.queue.splice(0, dropped);
        console.warn(`[AudioStream] queue overflow, dropped ${dropped} oldest chunk(s)`);
      }
      pump(p);
    },
    [pump],
  );

  const handleStreamEnd = useCallback(
    (id: string, durationMs: number) => {
      const p = streams.current.get(id);
      if (!p) {
        ended.current();
        return;
      }
      endedIds.current.add(id);
      rememberPlayed(id);
      if (!p.audio) {
        streams.current.delete(id);
        ended.current();
        return;
      }
      let finished = false;
      const finish = () => {
        if (finished) return;
        finished = true;
        teardown(p);
        streams.current.delete(id);
        ended.current();
      };
      const endSource = () => {
        if (p.queue.length > 0 || p.appending) return false;
        try {
          if (p.source?.readyState === "open" && !p.buffer?.updating) p.source.endOfStream();
        } catch {
          /* already ended or detached */
        }
        return true;
      };
      if (!endSource()) {
        const poll = setInterval(() => {
          if (endSource()) clearInterval(poll);
        }, DRAIN_POLL_MS);
        p.polls.push(poll);
      }
      p.audio.onended = finish;
      p.timers.push(
        setTimeout(() => {
          if (finished) return;
          console.warn("[AudioStream] Fallback timeout: signaling playback ended");
          finish();
        }, Math.max(durationMs + 5000, 8000)),
      );
    },
    [teardown],
  );

  const hasBeenStreamed = useCallback((id: string) => endedIds.current.has(id), []);

  useEffect(() => () => stopAllStreams(), [stopAllStreams]);

  return useMemo(
    () => ({ handleStreamStart, handleStreamChunk, handleStreamEnd, hasBeenStreamed, stopAllStreams }),
    [handleStreamStart, handleStreamChunk, handleStreamEnd, hasBeenStreamed, stopAllStreams],
  );
}
