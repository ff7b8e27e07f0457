// The interface's senses in a Chromium of this file's own, with its fake capture devices fed by
// files the test writes (a Y4M video of one colour, a WAV of espeak-ng speech), against a
// signed-in backend of this file's own: the camera's frames and the microphone's audio reach the
// backend's stores, a camera socket that never opens, the settings' audio modes, a denied
// microphone under "always_on", the worklet's conversion and the playback's ends, a real MP3's too.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page, type WebSocketRoute } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import WebSocket from "ws";
import { CHROMIUM, CHROMIUM_ARGS } from "./global-setup";
import { cloud } from "./harness";
import { bridgeDoubleScript } from "./bridge-double";
import { patchSettings, signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { shellGrants } from "./shell-grants";
import { fileIds } from "./users";

const IDS = fileIds(import.meta.url);
const USER = IDS.user();
let own: OwnBackend;
let browser: Browser;
let work = "";
const contexts: BrowserContext[] = [];

/** A 640 × 480 Y4M of solid red frames. */
function redVideo(file: string) {
  const w = 640;
  const h = 480;
  const frame = Buffer.concat([
    Buffer.from("FRAME\n"),
    Buffer.alloc(w * h, 76),
    Buffer.alloc((w / 2) * (h / 2), 85),
    Buffer.alloc((w / 2) * (h / 2), 255),
  ]);
  writeFileSync(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${w} H${h} F10:1 Ip A1:1 C420jpeg\n`), ...Array(10).fill(frame)]));
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), "halvo-senses-e2e-"));
  redVideo(join(work, "red.y4m"));
  execFileSync("espeak-ng", ["-w", join(work, "speech.wav"), "Hello, this is the assistant listening to the room."]);
  const fake = cloud();
  await fake.svc("auth", "POST", "user", USER);
  await fake.insert("accounts", { name: "Senses User", email: USER.email, is_personal_account: true, primary_owner_user_id: USER.id });
  own = await startOwnBackend("5a".repeat(32));
  await signInAs(own, USER);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      ...CHROMIUM_ARGS,
      "--use-fake-ui-for-media-stream",
      "--use-fake-device-for-media-stream",
      "--autoplay-policy=no-user-gesture-required",
      `--use-file-for-fake-video-capture=${join(work, "red.y4m")}`,
      `--use-file-for-fake-audio-capture=${join(work, "speech.wav")}%noloop`,
    ],
  });
});
afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await own?.stop();
  rmSync(work, { recursive: true, force: true });
});

interface Opened {
  page: Page;
  /** Text messages the page sent on its event socket, parsed. */
  sent: any[];
  /** Hands the page a message as if its backend had sent it on the event socket. */
  tell: (msg: object) => void;
}

/** `hold`: the page's event-socket messages it picks reach the backend a second late. */
async function open(setup?: (page: Page) => Promise<unknown>, hold?: (msg: any) => boolean): Promise<Opened> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  contexts.push(context);
  await context.addInitScript({ content: bridgeDoubleScript({ backendUrl: own.url, token: own.token, granted: shellGrants() }) });
  const page = await context.newPage();
  const sent: any[] = [];
  page.on("websocket", (ws) => {
    if (!/\/ws\?/.test(ws.url())) return;
    ws.on("framesent", (f) => {
      if (typeof f.payload === "string") sent.push(JSON.parse(f.payload));
    });
  });
  let hub: WebSocketRoute | undefined;
  await page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
    hub = ws;
    const server = ws.connectToServer();
    if (!hold) return;
    ws.onMessage((m) => {
      let msg: unknown;
      try {
        msg = typeof m === "string" ? JSON.parse(m) : undefined;
      } catch {
        msg = undefined;
      }
      if (msg && hold(msg)) setTimeout(() => server.send(m), 1000);
      else server.send(m);
    });
  });
  await setup?.(page);
  // The window's event socket is open once the page says so.
  const connected = page.waitForEvent("console", { predicate: (m) => m.text().includes("[ws] OPEN"), timeout: 60_000 });
  await page.goto(`${inject("appUrl")}/?backend_port=${new URL(own.url).port}`);
  await connected;
  await expect.poll(() => hub !== undefined).toBe(true);
  return { page, sent, tell: (msg) => hub!.send(JSON.stringify(msg)) };
}

const status = async () =>
  (await (await fetch(`${own.url}/senses/status`, { headers: { "X-Halvo-Zadaz-Token": own.token } })).json()) as any;
const media = (folder: string) => join(own.backend.dataDir, "data", "media", folder);

/** A window of the test on the backend's event socket, asking every window to open a sense. */
async function requestSense(sense: string) {
  const ws = new WebSocket(`ws://127.0.0.1:${new URL(own.url).port}/ws?token=${own.token}`);
  await new Promise((ok, fail) => (ws.once("open", ok), ws.once("error", fail)));
  ws.send(JSON.stringify({ type: "activate_sense_request", sense }));
  await new Promise((ok) => ws.once("message", ok));
  ws.close();
}

describe.sequential("the senses of the main window", () => {
  it("the camera's frames reach the backend as 640 × 480 JPEG of the file's colour", async () => {
    const { page, sent } = await open();
    await expect.poll(async () => (await status()).camera.active === false).toBe(true);
    await requestSense("camera");
    try {
      await expect.poll(() => sent.some((m) => m.type === "sense_activated" && m.sense === "camera")).toBe(true);
      await expect.poll(() => readdirSync(media("camera_frames")).filter((f) => f.startsWith("frame_")).length).toBeGreaterThan(0);
      // The newest frame: the store drops the oldest beyond its twenty.
      const file = readdirSync(media("camera_frames")).filter((f) => f.startsWith("frame_")).sort().at(-1)!;
      const b64 = readFileSync(join(media("camera_frames"), file)).toString("base64");
      const pixel = await page.evaluate(async (data) => {
        const img = new Image();
        img.src = `data:image/jpeg;base64,${data}`;
        await img.decode();
        const c = new OffscreenCanvas(img.width, img.height);
        const g = c.getContext("2d")!;
        g.drawImage(img, 0, 0);
        return { w: img.width, h: img.height, rgb: Array.from(g.getImageData(320, 240, 1, 1).data.slice(0, 3)) };
      }, b64);
      expect([pixel.w, pixel.h]).toEqual([640, 480]);
      expect(pixel.rgb[0]).toBeGreaterThan(200);
      expect(pixel.rgb[1]).toBeLessThan(60);
      expect(pixel.rgb[2]).toBeLessThan(60);
      await page.context().close();
      await expect.poll(async () => (await status()).camera.active).toBe(true);  // the socket never closes the eyes
    } finally {
      // The next tests start with closed eyes, whatever happened here.
      await fetch(`${own.url}/api/tools/run`, {
        method: "POST",
        headers: { "X-Halvo-Zadaz-Token": own.token, "Content-Type": "application/json" },
        body: JSON.stringify({ tool_name: "control_sense", args: { channel_id: "video_camera", action: "deactivate" } }),
      });
    }
  });

  it("the eyes keep a frame as soon as they open, not a frame period later", async () => {
    // The page's clock stands still, so no frame period passes; and the backend hears that the
    // camera runs a second after the page says so, long after the frame sent at the camera
    // socket's opening: a stored frame is the one that the backend's acknowledgement brought.
    const { page, sent } = await open(async (p) => {
      await p.clock.install();
    }, (m) => m.type === "sense_activated");
    await page.clock.pauseAt(Date.now() + 1000);
    expect((await status()).camera.frame_count).toBe(0);
    await requestSense("camera");
    await expect.poll(() => sent.some((m) => m.type === "sense_activated" && m.sense === "camera")).toBe(true);
    await expect.poll(async () => (await status()).camera.frame_count, { timeout: 30_000 }).toBe(1);
    await page.context().close();
    await fetch(`${own.url}/api/tools/run`, {
      method: "POST",
      headers: { "X-Halvo-Zadaz-Token": own.token, "Content-Type": "application/json" },
      body: JSON.stringify({ tool_name: "control_sense", args: { channel_id: "video_camera", action: "deactivate" } }),
    });
  });

  it("the microphone's speech reaches the backend's segment as 16 kHz PCM", async () => {
    const { page, sent } = await open();
    await requestSense("audio");
    await expect.poll(() => sent.some((m) => m.type === "sense_activated" && m.sense === "audio")).toBe(true);
    await expect.poll(async () => (await status()).audio.chunks_received, { timeout: 30_000 }).toBeGreaterThan(200);
    await page.context().close();
    await expect.poll(async () => (await status()).audio.active).toBe(false);
    const dir = media("audio_segments");
    const segs = readdirSync(dir).filter((f) => f.startsWith("segment_"));
    expect(segs.length).toBeGreaterThan(0);
    const pcm = readFileSync(join(dir, segs[segs.length - 1]!));
    expect(pcm.length % 256).toBe(0);  // whole 128-sample blocks
    let peak = 0;
    for (let i = 0; i < pcm.length; i += 2) peak = Math.max(peak, Math.abs(pcm.readInt16LE(i)));
    expect(peak).toBeGreaterThan(1000);  // speech, not silence
    expect(statSync(join(dir, segs[segs.length - 1]!)).size).toBeGreaterThan(200 * 256);
  });

  it("the worklet turns -1, 1 and 0.5 into -32768, 32767 and 16383", async () => {
    const { page } = await open();
    const out = await page.evaluate(async () => {
      const ctx = new OfflineAudioContext(1, 128, 16000);
      await ctx.audioWorklet.addModule("/pcm-processor.js");
      const buf = ctx.createBuffer(1, 128, 16000);
      buf.getChannelData(0).set([-1, 1, 0.5, -0.5, 2, -2, 0]);
      const src = ctx.createBufferSource();
      src.buffer = buf;
      const node = new AudioWorkletNode(ctx, "pcm-processor");
      const got = new Promise<number[]>((ok) => {
        node.port.onmessage = (e) => ok(Array.from(new Int16Array(e.data as ArrayBuffer).slice(0, 7)));
      });
      src.connect(node);
      node.connect(ctx.destination);
      src.start();
      await ctx.startRendering();
      return got;
    });
    expect(out).toEqual([-32768, 32767, 16383, -16384, 32767, -32768, 0]);
    await page.context().close();
  });

  it("a refused camera socket gives up: startCamera false, tracks stopped, video element gone", async () => {
    const { page, sent } = await open(async (p) => {
      // The camera socket asks with a token the backend does not know, and is refused.
      await p.addInitScript(() => {
        const w = window as any;
        w.__tracks = [];
        const Native = window.WebSocket;
        w.WebSocket = function (url: string, protocols?: string | string[]) {
          const u = String(url).includes("/ws/camera") ? String(url).replace(/token=[^&]*/, "token=refused") : url;
          return new Native(u, protocols);
        } as unknown as typeof WebSocket;
        Object.assign(w.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3, prototype: Native.prototype });
        const original = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        navigator.mediaDevices.getUserMedia = async (c) => {
          const s = await original(c);
          w.__tracks.push(...s.getTracks());
          return s;
        };
      });
    });
    await requestSense("camera");
    await expect.poll(() => page.evaluate(() => (window as any).__tracks.length)).toBeGreaterThan(0);
    await expect.poll(() => page.evaluate(() => (window as any).__tracks.every((t: MediaStreamTrack) => t.readyState === "ended"))).toBe(true);
    expect(await page.evaluate(() => document.querySelectorAll("video[data-senses=camera]").length)).toBe(0);
    expect(sent.some((m) => m.type === "sense_activated")).toBe(false);
    expect((await status()).camera.active).toBe(false);
    await page.context().close();
  });

  it("audio_mode: always_on starts, on_demand stops without a word, off stops and says so", async () => {
    const { page, sent, tell } = await open();
    const setMode = async (audio_mode: string) => {
      await patchSettings(own, { audio_mode });
      tell({ type: "settings_updated" });
    };
    await setMode("always_on");
    await expect.poll(() => sent.some((m) => m.type === "sense_activated" && m.sense === "audio"), { timeout: 30_000 }).toBe(true);
    await expect.poll(async () => (await status()).audio.active).toBe(true);
    await setMode("on_demand");
    await expect.poll(async () => (await status()).audio.active).toBe(false);
    expect(sent.some((m) => m.type === "sense_deactivated")).toBe(false);
    await setMode("always_on");
    await expect.poll(async () => (await status()).audio.active).toBe(true);
    await setMode("off");
    await expect.poll(() => sent.some((m) => m.type === "sense_deactivated" && m.sense === "audio")).toBe(true);
    await expect.poll(async () => (await status()).audio.active).toBe(false);
    await setMode("on_demand");
    await page.context().close();
  });

  it("a denied microphone under always_on: a start at 150 ms, another 1.5 s after it failed, then the toast", async () => {
    const { page, tell } = await open(async (p) => {
      await p.clock.install();
      await p.addInitScript(() => {
        const w = window as any;
        w.__starts = [];
        navigator.mediaDevices.getUserMedia = async (c) => {
          if (c && (c as MediaStreamConstraints).audio) {
            w.__starts.push(performance.now());
            throw new DOMException("denied", "NotAllowedError");
          }
          throw new DOMException("no video here", "NotFoundError");
        };
      });
    });
    await patchSettings(own, { audio_mode: "always_on" });
    tell({ type: "settings_updated" });
    await expect.poll(async () => {
      await page.clock.runFor(50);
      return page.evaluate(() => (window as any).__starts.length);
    }).toBe(1);
    await page.clock.runFor(1_600);
    await expect.poll(() => page.evaluate(() => (window as any).__starts.length)).toBeGreaterThanOrEqual(2);
    const starts: number[] = await page.evaluate(() => (window as any).__starts);
    expect(starts[1]! - starts[0]!).toBeGreaterThanOrEqual(1_500);
    await expect
      .poll(() => page.getByText("The microphone could not be activated. Check your browser permissions and the backend connection.").count())
      .toBeGreaterThan(0);
    await patchSettings(own, { audio_mode: "on_demand" });
    await page.context().close();
  });

  it("playback: no audio/mpeg ends at once, a stuck element after 8 s, the 101st id drops the oldest", async () => {
    const { page, sent, tell } = await open(async (p) => {
      await p.clock.install();
    });
    const ended = () => sent.filter((m) => m.type === "audio_playback_ended").length;
    // A stream that never started ends at once.
    tell({ type: "audio_stream_end", stream_id: "nobody", duration_ms: 1000 });
    await expect.poll(ended).toBe(1);
    // A stream whose data never plays ends by the fallback after max(duration + 5 s, 8 s).
    tell({ type: "audio_stream_start", stream_id: "stuck" });
    tell({ type: "audio_stream_chunk", stream_id: "stuck", chunk: "AAAA" });
    tell({ type: "audio_stream_end", stream_id: "stuck", duration_ms: 1000 });
    await page.clock.runFor(7_000);
    expect(ended()).toBe(1);
    await page.clock.runFor(1_100);
    await expect.poll(ended).toBe(2);
    // The played ids keep the newest 100.
    await page.evaluate(() => localStorage.setItem("halvo_played_audio_ids", JSON.stringify(Array.from({ length: 100 }, (_, i) => `old-${i}`))));
    tell({ type: "audio_stream_start", stream_id: "new-one" });
    tell({ type: "audio_stream_end", stream_id: "new-one", duration_ms: 0 });
    await expect
      .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem("halvo_played_audio_ids") ?? "[]") as string[]))
      .toEqual([...Array.from({ length: 99 }, (_, i) => `old-${i + 1}`), "new-one"]);
    await page.context().close();
  });

  it("a real MP3 streamed in chunks plays to its end, which the page reports", async () => {
    // espeak-ng's speech as MP3 (lame), in the chunks the backend streams.
    const wav = join(work, "reply.wav");
    execFileSync("espeak-ng", ["-w", wav, "Here is your answer."]);
    execFileSync("lame", ["--quiet", "-b", "64", wav, join(work, "reply.mp3")]);
    const mp3 = readFileSync(join(work, "reply.mp3"));
    const { page, sent, tell } = await open();
    const errors: string[] = [];
    page.on("console", (m) => {
      if (m.text().includes("[AudioStream]")) errors.push(m.text());
    });
    expect(await page.evaluate(() => MediaSource.isTypeSupported("audio/mpeg"))).toBe(true);
    tell({ type: "audio_stream_start", stream_id: "reply-1" });
    for (let at = 0; at < mp3.length; at += 4096) {
      tell({ type: "audio_stream_chunk", stream_id: "reply-1", chunk: mp3.subarray(at, at + 4096).toString("base64") });
    }
    // The fallback would end it only after a minute: an end before that is the element's own.
    tell({ type: "audio_stream_end", stream_id: "reply-1", duration_ms: 60_000 });
    await expect.poll(() => sent.filter((m) => m.type === "audio_playback_ended").length, { timeout: 30_000 }).toBe(1);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
