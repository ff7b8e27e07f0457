// Dictation into a text input through the cloud's dictation socket, in a Chromium of this file's
// own with its fake microphone, against a signed-in backend of this file's own and the fake
// dictation socket: the microphone's blocks, the recognised texts and the tool the cloud calls,
// the closes, the stop, the path without an organisation, and the worklet's conversion.
// No view of this interface starts dictation: the test reaches the window's media operations as
// a text input would, through the provider's value in the page's component tree, and registers
// a consumer that records what it is handed.
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, inject, it } from "vitest";
import { CHROMIUM, CHROMIUM_ARGS } from "./global-setup";
import { cloud } from "./harness";
import { bridgeDoubleScript } from "./bridge-double";
import { signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { shellGrants } from "./shell-grants";
import { fileIds } from "./users";

const USER = fileIds(import.meta.url).user();
let own: OwnBackend;
let browser: Browser;
let org = "";
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  const fake = cloud();
  await fake.insert("accounts", { name: "Dictating User", email: USER.email, is_personal_account: true, primary_owner_user_id: USER.id });
  [{ id: org }] = await fake.insert<{ id: string }>("accounts", { name: "Dictation Org", primary_owner_user_id: USER.id });
  await fake.insert("accounts_memberships", { account_id: org, user_id: USER.id, account_role: "owner" });
  own = await startOwnBackend("d7".repeat(32));
  await signInAs(own, USER);
  const switched = await fetch(`${own.url}/api/halvo/organisations/switch`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": own.token, "Content-Type": "application/json" },
    body: JSON.stringify({ org_id: org }),
  });
  if (!switched.ok) throw new Error(`the organisation was not switched: ${switched.status} ${await switched.text()}`);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [...CHROMIUM_ARGS, "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"],
  });
});
afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await own?.stop();
});

interface StreamView {
  id: number;
  org: string;
  user: string;
  language: string | null;
  open: boolean;
  closed: { code: number; reason: string } | null;
  audio_frames: number;
  text_frames: string[];
  frames?: Array<{ kind: string; bytes?: number }>;
  mcp: Array<{ op: string; tool?: string; result?: any; error?: string; server?: { name: string; version: string } }>;
}

type Told = { kind: "result"; text: string; isFinal: boolean } | { kind: "complete"; text: string; extra: string } | { kind: "error"; message: string };

/** What the page gets before its scripts: the component-tree probe, a recording consumer, and
 * records of the microphone's constraints and tracks and of the audio contexts made. */
function installProbe() {
  const w = window as any;
  const d: any = { told: [], constraints: [], tracks: [], rates: [], violations: [] };
  w.__dict = d;
  document.addEventListener("securitypolicyviolation", (e) => d.violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}:${e.columnNumber}`));
  const Native = window.AudioContext;
  w.AudioContext = class extends Native {
    constructor(options?: AudioContextOptions) {
      super(options);
      d.rates.push(this.sampleRate);
    }
  };
  const gum = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getUserMedia = async (c) => {
    d.constraints.push(c);
    const s = await gum(c);
    d.tracks.push(...s.getTracks());
    return s;
  };
  d.media = () => {
    const root = document.getElementById("root") as any;
    const key = root && Object.keys(root).find((k) => k.startsWith("__reactContainer$"));
    if (!key) return null;
    let state: any = null;
    let actions: any = null;
    const stack = [root[key].stateNode.current];
    while (stack.length) {
      const f = stack.pop();
      const v = f.memoizedProps?.value;
      if (v && typeof v === "object") {
        if (typeof v.registerDictationConsumer === "function") actions = v;
        if ("dictationListening" in v) state = v;
      }
      if (f.sibling) stack.push(f.sibling);
      if (f.child) stack.push(f.child);
    }
    return actions && state ? { actions, state } : null;
  };
  d.register = () =>
    d.media().actions.registerDictationConsumer({
      onResult: (text: string, isFinal: boolean) => d.told.push({ kind: "result", text, isFinal }),
      onComplete: (text: string, extra: string) => d.told.push({ kind: "complete", text, extra }),
      onError: (message: string) => d.told.push({ kind: "error", message }),
    });
}

async function open(setup?: (page: Page) => Promise<unknown>): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  contexts.push(context);
  await context.addInitScript({ content: bridgeDoubleScript({ backendUrl: own.url, token: own.token, granted: shellGrants() }) });
  await context.addInitScript(installProbe);
  const page = await context.newPage();
  await setup?.(page);
  await page.goto(`${inject("appUrl")}/?backend_port=${new URL(own.url).port}`);
  await expect
    .poll(() => page.evaluate(() => (window as any).__dict.media()?.state.dictationSupported === true), { timeout: 60_000 })
    .toBe(true);
  await page.evaluate(() => (window as any).__dict.register());
  return page;
}

const told = (page: Page): Promise<Told[]> => page.evaluate(() => (window as any).__dict.told);
const listening = (page: Page): Promise<boolean> => page.evaluate(() => (window as any).__dict.media().state.dictationListening);
const start = (page: Page) => page.evaluate(() => (window as any).__dict.media().actions.startDictation());
const streams = async (): Promise<StreamView[]> =>
  (await cloud().svc<{ streams: StreamView[] }>("dictation", "GET", "streams?frames=1")).streams.filter((s) => s.user === USER.id);
const newest = async () => (await streams()).at(-1);
const script = (steps: object[]) => cloud().svc("dictation", "POST", "script", { user: USER.id, steps });
const send = (id: number, body: object) => cloud().svc("dictation", "POST", `streams/${id}/${"action" in body ? body.action : "send"}`, body);

/** The stream of the session just started, once it has this many audio blocks. */
async function openStream(page: Page, before: number, frames = 1): Promise<StreamView> {
  await start(page);
  await expect.poll(() => listening(page)).toBe(true);
  let s: StreamView | undefined;
  await expect
    .poll(async () => {
      const all = await streams();
      s = all.length > before ? all.at(-1) : undefined;
      return s !== undefined && s.open && s.audio_frames >= frames;
    })
    .toBe(true);
  return s!;
}

afterEach(async () => {
  for (const c of contexts.splice(0)) {
    for (const p of c.pages()) expect(await p.evaluate(() => (window as any).__dict.violations)).toEqual([]);
    await c.close();
  }
});

describe.sequential("dictation through the cloud's socket", () => {
  it("streams 8192-byte blocks at 48 kHz; a text said and written within a second reaches the consumer once; the tool answers and ends the session", async () => {
    const before = (await streams()).length;
    await script([
      { after_frames: 3, buffer: "bon", status: "interim_user_input" },
      { buffer: "Bonjour à tous.", status: "recognized_user_input" },
      { mcp: "list_tools" },
      { mcp: "call_tool", arguments: { dictation: "Bonjour à tous." } },
    ]);
    const fetched: string[] = [];
    const page = await open(async (p) => {
      p.on("request", (r) => fetched.push(r.url()));
      await p.clock.install();
    });
    // The consumer's time stands still: the written text comes within the second of the said one.
    await page.clock.pauseAt(Date.now() + 1000);
    // The tool server's code is fetched by the first dictation, not with the page.
    expect(fetched.some((u) => u.includes("/dictationTools"))).toBe(false);
    await start(page);
    expect(fetched.some((u) => u.includes("/dictationTools"))).toBe(true);
    await expect.poll(async () => (await newest())?.mcp.length ?? 0, { timeout: 30_000 }).toBe(2);
    const all = await streams();
    expect(all.length).toBe(before + 1);
    const s = all.at(-1)!;
    expect([s.org, s.user, s.language]).toEqual([org, USER.id, "fr"]);
    const blocks = s.frames!.filter((f) => f.kind === "binary");
    expect(blocks.length).toBeGreaterThanOrEqual(3);
    expect(new Set(blocks.map((f) => f.bytes))).toEqual(new Set([8192]));
    expect(await page.evaluate(() => (window as any).__dict.rates)).toEqual([48_000]);
    expect(await page.evaluate(() => (window as any).__dict.constraints)).toEqual([
      { audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } },
    ]);

    const [list, call] = s.mcp;
    expect(list!.server).toEqual({ name: "vexo-dictation", version: "1.0.0" });
    expect(list!.result.tools).toHaveLength(1);
    const tool = list!.result.tools[0];
    expect(tool.name).toBe("writeDictation");
    expect(tool.description).toMatch(/^Write a dictation\. Writes the dictation text to the input field\. .* e\.g/);
    expect(tool.inputSchema).toMatchObject({
      type: "object",
      properties: { dictation: { type: "string", description: "The full dictation text to write." } },
      required: ["dictation"],
    });
    expect(call!.error).toBeUndefined();
    expect(call!.result).toEqual({
      content: [{ type: "text", text: "Dictation written:\n> Bonjour à tous." }],
      structuredContent: { ok: true, dictation: "Bonjour à tous." },
    });

    // Once: the partial text, then the final one with its completion; the written repeat is dropped.
    expect(await told(page)).toEqual([
      { kind: "result", text: "bon", isFinal: false },
      { kind: "result", text: "Bonjour à tous.", isFinal: true },
      { kind: "complete", text: "Bonjour à tous.", extra: "" },
    ]);
    expect(await page.evaluate(() => (window as any).__dict.media().state.dictationTranscript)).toBe("Bonjour à tous.");
    // The tool call ended the session: the socket closed normally, the microphone released.
    await expect.poll(() => listening(page)).toBe(false);
    await expect.poll(async () => (await newest())?.closed?.code).toBe(1000);
    expect(await page.evaluate(() => (window as any).__dict.tracks.every((t: MediaStreamTrack) => t.readyState === "ended"))).toBe(true);
  });

  it("a repeated final text counts again a second after the first; an empty one never; the tool writes a new text", async () => {
    const page = await open((p) => p.clock.install());
    await page.clock.pauseAt(Date.now() + 1000);
    const s = await openStream(page, (await streams()).length);
    const finals = async () => (await told(page)).filter((t) => t.kind === "complete").map((t) => (t as { text: string }).text);
    await send(s.id, { buffer: "Salut." });
    await expect.poll(finals).toEqual(["Salut."]);
    await page.clock.runFor(500);
    await send(s.id, { messages: [{ buffer: "Salut." }, { buffer: "" }, { buffer: "Encore." }] });
    await expect.poll(finals).toEqual(["Salut.", "Encore."]);
    await page.clock.runFor(1000);
    await send(s.id, { buffer: "Encore." });
    await expect.poll(finals).toEqual(["Salut.", "Encore.", "Encore."]);
    await send(s.id, { mcp: "call_tool", arguments: { dictation: "Un texte propre." } });
    await expect.poll(finals).toEqual(["Salut.", "Encore.", "Encore.", "Un texte propre."]);
    await expect.poll(() => listening(page)).toBe(false);
  });

  it("closes: 1000 and 1005 end silently, 1006 and a code with a reason are reported; a stop status ends it too", async () => {
    const page = await open();
    const cases: Array<{ close: object; error?: string }> = [
      { close: { action: "close", code: 1000 } },
      { close: { action: "close", code: 1005 } },
      { close: { action: "drop" }, error: "Dictation closed (code=1006)" },
      { close: { action: "close", code: 4001, reason: "quota" }, error: "Dictation closed (code=4001: quota)" },
      { close: { buffer: "", status: "stop" } },
    ];
    for (const c of cases) {
      const s = await openStream(page, (await streams()).length);
      const seen = (await told(page)).length;
      await send(s.id, c.close);
      await expect.poll(() => listening(page)).toBe(false);
      // A stop status: the page closes the socket itself.
      await expect.poll(async () => (await newest())?.open).toBe(false);
      const errors = (await told(page)).slice(seen).filter((t) => t.kind === "error");
      expect(errors, JSON.stringify(c.close)).toEqual(c.error ? [{ kind: "error", message: c.error }] : []);
    }
  });

  it("without an organisation the user is in both places; stop says end_of_speech and lets go; so does hiding the page, silently", async () => {
    const page = await open((p) =>
      p.route(/\/api\/halvo\/organisation$/, (r) =>
        r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ organisation: null, connected: true }) }),
      ),
    );
    const s = await openStream(page, (await streams()).length, 2);
    expect([s.org, s.user]).toEqual([USER.id, USER.id]);
    await page.evaluate(() => (window as any).__dict.media().actions.stopDictation());
    await expect.poll(() => listening(page)).toBe(false);
    await expect.poll(async () => (await newest())?.closed?.code).toBe(1000);
    expect((await newest())!.text_frames).toEqual(['{"type":"end_of_speech"}']);
    expect(await page.evaluate(() => (window as any).__dict.tracks.every((t: MediaStreamTrack) => t.readyState === "ended"))).toBe(true);
    expect((await told(page)).filter((t) => t.kind === "error")).toEqual([]);

    // A hidden page ends the session too, without a word to the cloud.
    const again = await openStream(page, (await streams()).length);
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await expect.poll(() => listening(page)).toBe(false);
    await expect.poll(async () => (await streams()).find((x) => x.id === again.id)?.closed?.code).toBe(1000);
    expect((await streams()).find((x) => x.id === again.id)!.text_frames).toEqual([]);
    expect(await page.evaluate(() => (window as any).__dict.tracks.every((t: MediaStreamTrack) => t.readyState === "ended"))).toBe(true);
  });

  it("the worklet sends whole 4096-frame blocks of trunc(clamp(x × 32768))", async () => {
    const page = await open();
    const out = await page.evaluate(async () => {
      const ctx = new OfflineAudioContext(1, 8192 + 128, 48000);
      await ctx.audioWorklet.addModule("/dictation-processor.js");
      const buf = ctx.createBuffer(1, 8192 + 128, 48000);
      buf.getChannelData(0).set([-1, 1, 0.5, -0.5, 2, -2, 0, 1 / 32768, -1.5 / 32768, 32767.9 / 32768]);
      const src = ctx.createBufferSource();
      src.buffer = buf;
      const node = new AudioWorkletNode(ctx, "dictation-processor");
      const blocks: Int16Array[] = [];
      node.port.onmessage = (e) => blocks.push(new Int16Array(e.data as ArrayBuffer));
      src.connect(node);
      node.connect(ctx.destination);
      src.start();
      await ctx.startRendering();
      // The messages of the last render quanta arrive after the rendering's end.
      for (let i = 0; i < 50 && blocks.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
      return { sizes: blocks.map((b) => b.byteLength), head: Array.from(blocks[0]!.slice(0, 11)) };
    });
    expect(out.sizes).toEqual([8192, 8192]);
    expect(out.head).toEqual([-32768, 32767, 16384, -16384, 32767, -32768, 0, 1, -1, 32767, 0]);
  });
});
