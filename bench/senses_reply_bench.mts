// The first audio of a spoken reply in Chromium against the Release backend: from the
// loud_speaking call (POST /api/tools/run) to the `playing` event of the main window's audio
// element, the fake ElevenLabs answering at once (each text's MP3 made once, before the rounds),
// against the same MP3 played from an object address in that page (the floor: a new audio
// element on the address to its `playing`). Rounds alternate, each waits for the audio's end.
// Goal: p50 within the floor plus 100 ms.
//   HALVO_BUILD_DIR=build/release bash bench/senses_reply_bench.sh
import { median, sleep, startSensesPage } from "./senses_page.mts";

const ROUNDS = Number(process.env.SENSES_REPLY_BENCH_ROUNDS ?? 20);
const TEXT = "Bonjour, voici ta réponse.";
const VOICE = "XZYCMCKs0kk1lmAYcYpH";
const KEY = "xi-test-key";

// The page's clock as an epoch time, comparable with this process's own.
const now = () => performance.timeOrigin + performance.now();

// Every audio element's first `playing` and its `ended`, on the page's clock as an epoch time.
const RECORDER = `
window.__halvoAudio = { playing: [], ended: 0 };
const play = HTMLMediaElement.prototype.play;
HTMLMediaElement.prototype.play = function (...a) {
  if (!this.__halvoWatched) {
    this.__halvoWatched = true;
    this.addEventListener("playing", () => window.__halvoAudio.playing.push(performance.timeOrigin + performance.now()), { once: true });
    this.addEventListener("ended", () => window.__halvoAudio.ended++, { once: true });
  }
  return play.apply(this, a);
};`;

const token = "5c".repeat(32);
let cloudUrl = "";
const harness = await startSensesPage({
  token,
  env: (url) => ((cloudUrl = url), { ELEVENLABS_API_KEY: KEY, ELEVENLABS_BASE_URL: `${url}/v1/` }),
  debug: !!process.env.SENSES_BENCH_DEBUG,
});
try {
  const { cloud, tool, open } = harness;
  await cloud.svc("elevenlabs", "POST", "config", { keep: true });
  // The MP3 the fake answers for the text, made now so that every round gets it at once.
  const made = await fetch(`${cloudUrl}/v1/text-to-speech/${VOICE}`, {
    method: "POST",
    headers: { "xi-api-key": KEY, "Content-Type": "application/json" },
    body: JSON.stringify({ text: TEXT }),
  });
  if (!made.ok) throw new Error(`the fake's speech: ${made.status}`);
  const mp3 = Buffer.from(await made.arrayBuffer()).toString("base64");

  const page = await open(RECORDER);
  const audio = () => page.evaluate(() => (window as any).__halvoAudio as { playing: number[]; ended: number });
  const waitEnded = async (n: number) => {
    for (let i = 0; i < 3000 && (await audio()).ended < n; i++) await sleep(10);
  };

  const ours: number[] = [];
  const floor: number[] = [];
  let ended = 0;
  for (let round = -1; round < ROUNDS; round++) {
    // Ours: the tool's call to the element's first picture of sound.
    const before = (await audio()).playing.length;
    const t0 = now();
    const answered = tool("loud_speaking", { text: TEXT });
    let at = 0;
    for (let i = 0; i < 6000 && !at; i++) {
      const { playing } = await audio();
      if (playing.length > before) at = playing[before]!;
      else await sleep(2);
    }
    if (!at) throw new Error("the spoken reply never played");
    const answer = await (await answered).text();
    if (!answer.includes("Prononcé")) throw new Error(`loud_speaking answered ${answer.slice(0, 200)}`);
    await waitEnded(++ended);
    // The floor: the same MP3 from an object address in the same page.
    const direct = await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const blob = new Blob([bytes], { type: "audio/mpeg" });
      const t = performance.now();
      const url = URL.createObjectURL(blob);
      const a = new Audio(url);
      const playing = new Promise<number>((ok) => a.addEventListener("playing", () => ok(performance.now() - t), { once: true }));
      const done = new Promise((ok) => a.addEventListener("ended", ok, { once: true }));
      await a.play();
      const dt = await playing;
      await done;
      URL.revokeObjectURL(url);
      return dt;
    }, mp3);
    ended++;
    // The first round warms both paths (the backend's connection to the fake, the decoders).
    if (round < 0) continue;
    ours.push(at - t0);
    floor.push(direct);
  }
  const o = median(ours);
  const f = median(floor);
  console.log(`first audio of a spoken reply (${ROUNDS} rounds): loud_speaking -> playing p50 ${o.toFixed(1)} ms (max ${Math.max(...ours).toFixed(1)}); ` +
    `floor (object address -> playing) p50 ${f.toFixed(1)} ms; goal <= floor + 100 ms: ${o <= f + 100 ? "met" : "MISSED"}`);
  await page.context().close();
} finally {
  await harness.close();
}
