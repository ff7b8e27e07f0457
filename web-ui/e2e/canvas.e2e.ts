// The canvas and artifact panels and the conversation store's sequences, on a signed-in backend
// of this file's own (its canvas broadcasts reach every window of that backend): a canvas built
// by a real turn of the fake gateway, its isolation from the page, a canvas and a preview brought
// back from a stored conversation, the detail's failures, the sequences of the event socket
// and a task's real run, and the panels' resizing.
import { createServer, type Server } from "node:http";
import type { Page, WebSocketRoute } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { cloud, expectViolations, openApp, policyViolations, type OpenOptions } from "./harness";
import { signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

const IDS = fileIds(import.meta.url);
const USER = IDS.user();
let own: OwnBackend;
let personal = "";
let site: Server;
let siteUrl = "";

beforeAll(async () => {
  const fake = cloud();
  await fake.svc("auth", "POST", "user", USER);
  const [account] = await fake.insert<{ id: string }>("accounts", {
    name: "Canvas User",
    email: USER.email,
    is_personal_account: true,
    primary_owner_user_id: USER.id,
  });
  personal = account!.id;
  own = await startOwnBackend("ca".repeat(32));
  await signInAs(own, USER);
  // A local web site, as a development server the assistant started would be.
  site = createServer((_req, res) => res.writeHead(200, { "Content-Type": "text/html" }).end("<p id=site>local site</p>"));
  await new Promise<void>((ok) => site.listen(0, "127.0.0.1", () => ok()));
  const address = site.address();
  siteUrl = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
});
afterAll(async () => {
  await own?.stop();
  await new Promise((ok) => site?.close(ok));
});

const open = (options: OpenOptions = {}) => openApp({ backend: { url: own.url, token: own.token }, ...options });
const signedIn = (page: Page) => page.getByTestId("sidebar").waitFor({ timeout: 30_000 });
const canvasPanel = (page: Page) => page.getByTestId("canvas-panel");
/** The document the canvas shows: the frame inside the panel's host page. */
const shown = (page: Page) => page.frameLocator('[data-testid="canvas-panel"] iframe').frameLocator("iframe");

async function runTool(tool_name: string, args: object): Promise<string> {
  const r = await fetch(`${own.url}/api/tools/run`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": own.token, "Content-Type": "application/json" },
    body: JSON.stringify({ tool_name, args }),
  });
  if (!r.ok) throw new Error(`${tool_name}: ${r.status} ${await r.text()}`);
  return ((await r.json()) as { result: string }).result;
}

const tc = (id: string, name: string, args: object) => ({ id, name, arguments: args });

/** A chat turn on a socket of the test's own, opened from the page, until its end. */
function chatTurn(page: Page, message: string): Promise<void> {
  const socket = `${own.url.replace(/^http/, "ws")}/ws?token=${own.token}`;
  return page.evaluate(
    ({ socket, message }) =>
      new Promise<void>((resolve, reject) => {
        const ws = new WebSocket(socket);
        ws.onopen = () => ws.send(JSON.stringify({ type: "chat", message }));
        ws.onerror = () => reject(new Error("the test's socket failed"));
        ws.onmessage = (e) => {
          if ((JSON.parse(String(e.data)) as { type?: string }).type !== "chat_end") return;
          ws.close();
          resolve();
        };
      }),
    { socket, message },
  );
}
/** Drags a panel's handle with the pointer to `toX`. */
async function drag(page: Page, handle: string, toX: number) {
  const box = (await page.getByTestId(handle).boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, 400);
  await page.mouse.down();
  await page.mouse.move(toX, 400, { steps: 4 });
  await page.mouse.up();
}

const canvasMarker = (o: object) => `🎨CANVAS:${JSON.stringify(o)}🎨`;

describe("the canvas panel", () => {
  it("shows the slides a real turn builds, moves through them, goes full window and closes", async () => {
    const page = await open();
    await signedIn(page);
    const word = "canvas-plan-e2e";
    await cloud().chat(
      {
        match: word,
        tool_calls: [
          tc("p1", "canvas_open", { type: "slides", title: "Plan" }),
          tc("p2", "canvas_add_slide", { title: "Intro", content: "<p>first</p>" }),
          tc("p3", "canvas_add_slide", { title: "<b>x</b>", content: "<p>second</p>" }),
        ],
      },
      { match: word, content: "Voilà." },
    );
    await chatTurn(page, word);
    const panel = canvasPanel(page);
    await panel.waitFor();
    expect(await panel.getByText("Slides", { exact: true }).count()).toBe(1);
    expect(await panel.getByTestId("canvas-title").textContent()).toBe("Plan");
    await expect.poll(() => panel.getByTestId("canvas-counter").textContent()).toBe("2/2");
    expect(await panel.getByRole("button", { name: "Next slide" }).isDisabled()).toBe(true);
    expect(await panel.getByRole("button", { name: "Previous slide" }).isDisabled()).toBe(false);
    // The title is text in the slide, not markup.
    await expect.poll(() => shown(page).locator("h1").textContent()).toBe("<b>x</b>");
    expect(await shown(page).locator("h1 b").count()).toBe(0);

    await page.keyboard.press("ArrowLeft");
    await expect.poll(() => panel.getByTestId("canvas-counter").textContent()).toBe("1/2");
    await expect.poll(() => shown(page).locator("h1").textContent()).toBe("Intro");
    expect(await panel.getByRole("button", { name: "Previous slide" }).isDisabled()).toBe(true);

    await panel.getByRole("button", { name: "Fullscreen" }).click();
    await expect.poll(() => panel.boundingBox()).toEqual({ x: 0, y: 0, width: 1280, height: 800 });
    expect(await panel.getByTestId("canvas-resize").count()).toBe(0);
    await page.keyboard.press("Escape");
    await panel.getByRole("button", { name: "Fullscreen" }).waitFor();
    expect((await panel.boundingBox())!.width).toBe(560);

    // Dragging the handle: between 300 px and 90 % of the window; the page's cursor and
    // selection come back.
    await drag(page, "canvas-resize", 0);
    expect((await panel.boundingBox())!.width).toBe(1152);
    await drag(page, "canvas-resize", 1000);
    expect((await panel.boundingBox())!.width).toBe(300);
    expect(await page.evaluate(() => [document.body.style.cursor, document.body.style.userSelect])).toEqual(["", ""]);

    await panel.getByRole("button", { name: "Close canvas" }).click();
    await panel.waitFor({ state: "detached" });

    // A page without content, then closed by the tool; a deck without slides.
    await runTool("canvas_open", { type: "html", title: "Empty page" });
    await expect.poll(() => shown(page).locator("body").textContent()).toBe("No content yet.");
    expect(await panel.getByText("Canvas", { exact: true }).count()).toBe(1);
    await runTool("canvas_close", {});
    await panel.waitFor({ state: "detached" });
    await runTool("canvas_open", { type: "slides", title: "No deck" });
    await expect.poll(() => shown(page).locator("body").textContent()).toBe("No slides yet.");
    expect(await panel.getByRole("button", { name: "Next slide" }).count()).toBe(0);
    expect(await panel.getByTestId("canvas-counter").count()).toBe(0);
    await runTool("canvas_close", {});
  });

  it("runs the canvas's scripts out of reach of the page, its storage, the bridge and the backend", async () => {
    const page = await open();
    await signedIn(page);
    const report = page.evaluate(
      () =>
        new Promise<unknown>((resolve) =>
          window.addEventListener("message", (e) => {
            if ((e.data as { type?: string })?.type === "canvas-probe") resolve((e.data as { reach: unknown }).reach);
          }),
        ),
    );
    const probe = `<p>probe</p><script>
      var reach = { ran: true };
      function tryIt(name, f) { try { reach[name] = f() ? "reached" : "absent"; } catch (e) { reach[name] = "refused"; } }
      tryIt("top", function () { return top.document.body; });
      tryIt("storage", function () { return localStorage.length >= 0; });
      tryIt("bridge", function () { return window.__HALVO_PHONE__ || top.__HALVO_PHONE__; });
      fetch(${JSON.stringify(`${own.url}/health`)}).then(function () { reach.backend = "reached"; }, function () { reach.backend = "refused"; })
        .then(function () { top.postMessage({ type: "canvas-probe", reach: reach }, "*"); });
    </script>`;
    await runTool("canvas_open", { type: "html", title: "Probe" });
    await runTool("canvas_update", { content: probe });
    expect(await report).toEqual({ ran: true, top: "refused", storage: "refused", bridge: "refused", backend: "refused" });
    await expect.poll(() => shown(page).locator("p").textContent()).toBe("probe");
    // The refused fetch is the canvas frame's own violation; the page has none.
    expect(await policyViolations(page)).toEqual([]);
    expectViolations(1);
    await runTool("canvas_close", {});
  });
});

describe("a stored conversation brought back", () => {
  async function storeConversation(id: string, messages: object[]) {
    await cloud().insert("app_chat", { id, org_uuid: personal, user_id: USER.id, title: id, vexo_activated: true, messages });
  }
  const focus = (page: Page, id: string) => page.evaluate((c) => window.__HALVO_BRIDGE_DOUBLE__!.emit("vexo:focus-conversation", c), id);
  /**
   * Focuses a conversation and lets its detail answer only once the window went to the chat
   * route and was sent on to "/phone": a path outside "/chat" closes the preview, so the preview
   * shows when the detail comes after that, as it does whenever the backend is not quicker than
   * two renders.
   */
  async function focusAndLand(page: Page, id: string) {
    const visited: string[] = [];
    page.on("framenavigated", (f) => {
      if (f === page.mainFrame()) visited.push(new URL(f.url()).pathname);
    });
    let release = () => {};
    const landed = new Promise<void>((ok) => (release = ok));
    await page.route(`${own.url}/conversations/${id}`, async (route) => {
      await landed;
      await route.continue();
    });
    await focus(page, id);
    await expect.poll(() => visited.some((p) => p.startsWith("/chat")) && visited.at(-1) === "/phone").toBe(true);
    release();
  }

  it("restores the older open canvas once and asks once for the newest preview", async () => {
    const id = IDS.id("restore");
    const older = { is_open: true, type: "slides", title: "Older deck", content: "", slides: [{ title: "Kept slide", content: "<p>o</p>", layout: "default" }], current_slide: 0 };
    await storeConversation(id, [
      { id: "m1", role: "assistant", content: `Deck ready\n${canvasMarker(older)}` },
      { id: "m2", role: "assistant", content: "Canvas closed\n🎨CANVAS:closed🎨" },
      { id: "m3", role: "assistant", content: `Site: 🌐PREVIEW:${siteUrl}/index.html🌐` },
    ]);
    const page = await open();
    await signedIn(page);
    const ensures: unknown[] = [];
    const details: string[] = [];
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (path === "/api/artifacts/ensure") ensures.push(r.postDataJSON());
      if (path === `/conversations/${id}`) details.push(path);
    });
    await focusAndLand(page, id);
    const canvas = canvasPanel(page);
    await canvas.waitFor();
    expect(await canvas.getByTestId("canvas-title").textContent()).toBe("Older deck");
    await expect.poll(() => shown(page).locator("h1").textContent()).toBe("Kept slide");
    // The newest preview is asked for once (the ensure route may not be there: the address stays).
    await expect.poll(() => ensures).toEqual([{ url: `${siteUrl}/index.html` }]);

    // The detail read again derives the same: no second request, and the canvas, closed here,
    // stays closed.
    await canvas.getByRole("button", { name: "Close canvas" }).click();
    const reads = details.length;
    await page.evaluate((c) => window.__HALVO_BRIDGE_DOUBLE__!.emit("vexo:conversations-updated", c), id);
    await expect.poll(() => details.length).toBeGreaterThan(reads);
    await page.getByTestId("sidebar").waitFor();
    expect(ensures).toHaveLength(1);
    expect(await canvas.count()).toBe(0);
  });

  it.each([
    ["answers 500", { status: 500, json: { detail: "down" } }, "This conversation could not be loaded and has been removed."],
    ["has no messages list", { status: 200, json: { id: "x", title: "x" } }, "Failed to load conversation messages."],
  ])("tells the user when the detail %s", async (_name, answer, text) => {
    const id = IDS.id(`detail-${answer.status}`);
    const page = await open({
      beforeLoad: (p) => p.route(`${own.url}/conversations/${id}`, (route) => route.fulfill(answer)),
    });
    await signedIn(page);
    await focus(page, id);
    await page.getByText(text).waitFor({ timeout: 30_000 });
  });
});

describe("sequences from the event socket", () => {
  it("a voice sequence opens a conversation of its own and lands in it; a task's real run opens none", async () => {
    let socket: WebSocketRoute | undefined;
    const page = await open({
      beforeLoad: (p) =>
        p.routeWebSocket(/\/ws(\?|$)/, (ws) => {
          ws.connectToServer();
          socket = ws;
        }),
    });
    await signedIn(page);
    const created: Array<Record<string, unknown>> = [];
    const warnings: string[] = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && new URL(r.url()).pathname === "/conversations") created.push(r.postDataJSON());
    });
    page.on("console", (m) => {
      if (m.type() === "warning") warnings.push(m.text());
    });
    const send = (m: object) => socket!.send(JSON.stringify(m));
    const streamed = canvasMarker({ is_open: true, type: "html", title: "Streamed", content: "<p>streamed</p>", slides: [], current_slide: 0 });
    const start = { type: "new_sequence", sequence_id: "seq-voice", message: "Montre-moi le canvas", source: "voice", is_new: true, force_new: false };
    send(start);
    send(start);
    send({ type: "sequence_chunk", sequence_id: "seq-voice", chunk: "Voici " });
    send({ type: "sequence_chunk", sequence_id: "seq-voice", chunk: streamed });
    send({ type: "sequence_done", sequence_id: "seq-voice", full_response: `Voici ${streamed}` });
    // The marker streamed into the sequence takes effect when it ends.
    const panel = canvasPanel(page);
    await panel.waitFor();
    expect(await panel.getByTestId("canvas-title").textContent()).toBe("Streamed");
    await expect.poll(() => shown(page).locator("p").textContent()).toBe("streamed");
    await expect.poll(() => created.length).toBe(1);
    expect(created[0]).toEqual({ id: expect.stringMatching(/^conv_\d+_[0-9a-z]{7}$/), title: "New conversation", vexo_activated: false });
    expect(new URL(page.url()).pathname).toBe("/phone");

    const r = await fetch(`${own.url}/api/tasks`, {
      method: "POST",
      headers: { "X-Halvo-Zadaz-Token": own.token, "Content-Type": "application/json" },
      body: JSON.stringify({ title: "canvas-task-e2e", context: "Écris le rapport" }),
    });
    const [task] = (await r.json()) as Array<{ id: string }>;
    await cloud().chat({ match: "canvas-task-e2e", content: "Rapport écrit." });
    const run = await fetch(`${own.url}/api/tasks/${task!.id}/execute`, { method: "POST", headers: { "X-Halvo-Zadaz-Token": own.token } });
    const { conversation_id } = (await run.json()) as { conversation_id: string };
    await expect.poll(() => warnings.some((w) => w.startsWith("No conversation found for sequence:") && w.includes(conversation_id)), { timeout: 60_000 }).toBe(true);
    expect(created).toHaveLength(1);
    expect(new URL(page.url()).pathname).toBe("/phone");
  });
});
