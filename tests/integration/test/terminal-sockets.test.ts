// The terminal sockets through the real backend: following background terminals started by the
// terminal tool, and interactive login shells of real bash on pseudo-terminals.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { Backend } from "../lib/backend.ts";

const TOKEN = "e4".repeat(32);
let backend: Backend;
let home: string;
let started = 0; // terminals started in this backend: their ids count from T001

before(async () => {
  home = mkdtempSync(join(tmpdir(), "halvo-term-home-"));
  backend = await Backend.start({ token: TOKEN, env: { SHELL: "/bin/bash", HOME: home } });
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  rmSync(home, { recursive: true, force: true });
});

async function runTool(tool_name: string, args: object): Promise<string> {
  const r = await fetch(`${backend.url}/api/tools/run`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN, "Content-Type": "application/json" },
    body: JSON.stringify({ tool_name, args }),
  });
  assert.equal(r.status, 200);
  return (await r.json()).result;
}

// Whether `cond` holds within `ms`, looked at every `pauseMs`.
async function until(cond: () => boolean, ms: number, pauseMs = 20): Promise<boolean> {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, pauseMs));
  }
  return true;
}

// Starts `command` as a background terminal and gives its id.
async function background(command: string, args: object = {}): Promise<string> {
  const result = await runTool("execute_terminal", { command: `${command} &`, ...args });
  const id = `T${String(++started).padStart(3, "0")}`;
  assert.ok(result.includes(id) || result.startsWith("Error"), result);
  return id;
}

interface Term {
  ws: WebSocket;
  messages: any[];
  output: () => string;
  // Resolves with the close code once the socket has closed.
  closed: Promise<number>;
  send: (m: unknown) => void;
  waitFor: (text: string | RegExp, ms?: number) => Promise<void>;
  exit: (ms?: number) => Promise<number>;
}

function connect(path: string, token: string | null = TOKEN): Promise<Term> {
  const sep = path.includes("?") ? "&" : "?";
  const url = `ws://127.0.0.1:${backend.port}${path}${token === null ? "" : `${sep}token=${token}`}`;
  return new Promise((ok, fail) => {
    const ws = new WebSocket(url);
    const messages: any[] = [];
    let closeCode = -1;
    const closed = new Promise<number>((done) => ws.on("close", (code) => done((closeCode = code))));
    ws.on("message", (data) => messages.push(JSON.parse(data.toString())));
    const output = () => messages.filter((m) => m.type === "output").map((m) => m.data).join("");
    const t: Term = {
      ws,
      messages,
      output,
      closed,
      send: (m) => ws.send(typeof m === "string" ? m : JSON.stringify(m)),
      waitFor: async (text, ms = 20000) => {
        const seen = await until(() => (typeof text === "string" ? output().includes(text) : text.test(output())), ms);
        assert.ok(seen, `no ${JSON.stringify(text)} in ${JSON.stringify(output().slice(-2000))} (close ${closeCode})`);
      },
      exit: async (ms = 20000) => {
        await until(() => messages.some((m) => m.type === "exit"), ms);
        const e = messages.find((m) => m.type === "exit");
        assert.ok(e, `no exit in ${JSON.stringify(messages.slice(-5))}`);
        return e.code;
      },
    };
    ws.on("open", () => ok(t));
    ws.on("error", fail);
  });
}

// Refused before the upgrade: the status the server answered.
function refusedStatus(path: string, token: string | null): Promise<number> {
  return new Promise((ok, fail) => {
    const sep = path.includes("?") ? "&" : "?";
    const ws = new WebSocket(`ws://127.0.0.1:${backend.port}${path}${token === null ? "" : `${sep}token=${token}`}`);
    ws.on("unexpected-response", (_req, res) => {
      ok(res.statusCode ?? 0);
      ws.terminate();
    });
    ws.on("open", () => fail(new Error(`${path} was accepted`)));
    ws.on("error", () => {});
  });
}

// Gone: no such process, or a zombie nobody has reaped yet.
function gone(pid: number): boolean {
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].startsWith("Z");
  } catch {
    return true;
  }
}

test("without the token neither socket is accepted, and nothing starts", async () => {
  for (const path of ["/ws/terminal", "/ws/terminal/virtual/T001"]) {
    for (const token of [null, "0".repeat(64)]) {
      assert.equal(await refusedStatus(path, token), 403, `${path} ${token}`);
    }
  }
  assert.ok(!backend.output.includes("[Terminal WS] PTY started"));
  assert.ok(!backend.output.includes("Virtual Terminal WS"));
});

test("an unknown terminal: the not-found line, exit 1 and the close", async () => {
  const t = await connect("/ws/terminal/virtual/T999");
  await t.closed;
  assert.deepEqual(t.messages, [
    { type: "output", data: "[Terminal T999 not found]\r\n" },
    { type: "exit", code: 1 },
  ]);
});

test("followers get the lines live with CR LF, type input, ping, and see the end", async () => {
  const id = await background("printf 'a\\nb\\n'; read x; echo got $x");
  const a = await connect(`/ws/terminal/virtual/${id}`);
  const b = await connect(`/ws/terminal/virtual/${id}`);
  await a.waitFor("a\r\nb\r\n");
  await b.waitFor("a\r\nb\r\n");
  a.send({ type: "ping" });
  await until(() => a.messages.some((m) => m.type === "pong"), 10000);
  a.send({ type: "resize", cols: 1, rows: 1 }); // not for a background terminal: ignored
  a.send({ type: "input", data: "yes\n" });
  for (const t of [a, b]) {
    await t.waitFor("got yes\r\n");
    assert.equal(await t.exit(), 0);
    assert.equal(t.output(), "a\r\nb\r\ngot yes\r\n");
    // The exit follows the last line, and the socket stays open for the client to close.
    assert.equal(t.messages.at(-1).type, "exit");
    assert.equal(t.ws.readyState, WebSocket.OPEN);
    t.ws.close();
    await t.closed;
  }
  await until(() => backend.output.includes(`[Virtual Terminal WS] Client disconnected from ${id}`), 10000);

  // A stopped terminal replays its buffer and gives its code at once, then closes.
  const late = await connect(`/ws/terminal/virtual/${id}`);
  await late.closed;
  assert.deepEqual(late.messages, [
    { type: "output", data: "a\r\nb\r\ngot yes\r\n" },
    { type: "exit", code: 0 },
  ]);
});

test("a terminal that never started reports -1; a message that is not JSON ends only that socket", async () => {
  const failed = await background("true", { working_directory: join(backend.dataDir, "data", "workspace", "nowhere") });
  const f = await connect(`/ws/terminal/virtual/${failed}`);
  await f.closed;
  assert.deepEqual(f.messages.at(-1), { type: "exit", code: -1 });

  const id = await background("read x; echo got $x");
  const bad = await connect(`/ws/terminal/virtual/${id}`);
  bad.send("not json");
  await bad.closed;
  assert.ok(!bad.messages.some((m) => m.type === "exit"));
  const good = await connect(`/ws/terminal/virtual/${id}`);
  good.send({ type: "input", data: "still\n" });
  await good.waitFor("got still\r\n");
  assert.equal(await good.exit(), 0);
  good.ws.close();
});

// Types a line into an interactive shell and waits for `expect` in its output.
async function typeLine(t: Term, line: string, expect: string | RegExp) {
  t.send({ type: "input", data: `${line}\n` });
  await t.waitFor(expect);
}

test("an interactive shell starts in the asked folder, resizes, joins split characters and exits", async () => {
  const workspace = join(backend.dataDir, "data", "workspace");
  const cases: Array<[string, string]> = [
    ["", join(workspace, "applications")],
    [`?cwd=${encodeURIComponent(join(home, "missing"))}`, workspace],
    [`?cwd=${encodeURIComponent(home)}`, home],
  ];
  for (const [query, folder] of cases) {
    const t = await connect(`/ws/terminal${query}`);
    await typeLine(t, "echo \"AT[$(pwd)]\"", `AT[${folder}]`);
    t.ws.close();
    await t.closed;
  }

  const t = await connect("/ws/terminal");
  await typeLine(t, "echo TERM=$TERM/$COLORTERM/${HALVO_PHONE_BACKEND_TOKEN:-none}", "TERM=xterm-256color/truecolor/none");
  await typeLine(t, "stty size", "24 80");
  t.send({ type: "resize", cols: 100, rows: 30 });
  await typeLine(t, "stty size", "30 100");
  await typeLine(t, "printf '\\303'; sleep 0.2; printf '\\251\\n'", "é\r\n");
  assert.ok(!t.output().includes("\ufffd"));
  t.send({ type: "ping" });
  await until(() => t.messages.some((m) => m.type === "pong"), 10000);
  t.send({ type: "input", data: "exit\n" });
  assert.equal(await t.closed, 1000);
  assert.equal(t.messages.at(-1).type, "exit");
  assert.equal(t.messages.at(-1).code, 0);
});

test("closing the socket, a bad resize or a bad message ends the shell and its jobs", async () => {
  for (const end of ["close", "resize", "not json"] as const) {
    const t = await connect("/ws/terminal");
    await typeLine(t, "sleep 1000 & echo \"JOB=$! SHELL=$$\"", /JOB=\d+ SHELL=\d+/);
    const m = /JOB=(\d+) SHELL=(\d+)/.exec(t.output());
    assert.ok(m, t.output());
    const [job, shell] = [Number(m[1]), Number(m[2])];
    assert.ok(!gone(job) && !gone(shell));
    if (end === "close") t.ws.close();
    else if (end === "resize") t.send({ type: "resize", cols: 70000, rows: 24 });
    else t.send("{nope");
    await t.closed;
    assert.ok(await backend.waitForOutput(`[Terminal WS] PTY pid=${shell} cleaned up`), end);
    // Killed by then; a loaded machine may take a moment more to end them.
    assert.ok(await until(() => gone(job) && gone(shell), 5000), end);
    if (end !== "close") assert.equal(t.messages.at(-1).type, "exit", end);
  }
});

test("a client that stops reading holds the shell back, then gets every byte in order", async () => {
  const dir = mkdtempSync(join(tmpdir(), "halvo-term-big-"));
  try {
    const file = join(dir, "big.txt");
    const lines: string[] = [];
    for (let i = 0; i < 1_000_000; i++) lines.push(`line ${String(i).padStart(8, "0")} ${"x".repeat(35)}`);
    const text = lines.join("\n") + "\n";
    writeFileSync(file, text);
    assert.ok(text.length >= 50_000_000);

    const t = await connect("/ws/terminal");
    await typeLine(t, "stty -echo; echo READY_$((2*3))", "READY_6");
    const from = t.output().length;
    t.send({ type: "input", data: `echo START_$((5*5)); cat ${file}; echo END_$((7*6))\n` });
    await t.waitFor("START_25");
    t.ws.pause();
    // The cat is held: what it has read stops growing while the client reads nothing.
    let cat = 0;
    assert.ok(await until(() => {
      for (const pid of pidsOf("cat", file)) cat = pid;
      return cat > 0;
    }, 10000));
    let last = -1;
    const held = await until(() => {
      const read = rchar(cat);
      const still = read === last;
      last = read;
      return still && read < text.length;
    }, 8000, 300);
    assert.ok(held, `cat read ${last} bytes`);
    t.ws.resume();
    await t.waitFor("END_42", 120000);
    const all = t.output().slice(from).replace(/\r\n/g, "\n");
    const body = all.slice(all.indexOf("START_25\n") + "START_25\n".length, all.indexOf("END_42"));
    assert.equal(body.length, text.length);
    assert.ok(body === text, "the output differs from the file");
    t.ws.close();
    await t.closed;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The processes whose command line is exactly `program file`.
function pidsOf(program: string, file: string): number[] {
  const out: number[] = [];
  for (const entry of readdirSync("/proc").filter((e) => /^\d+$/.test(e))) {
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, "utf8") === `${program}\0${file}\0`) out.push(Number(entry));
    } catch {
      /* gone meanwhile */
    }
  }
  return out;
}

// What the process has read so far.
function rchar(pid: number): number {
  const m = /rchar: (\d+)/.exec(readFileSync(`/proc/${pid}/io`, "utf8"));
  return m ? Number(m[1]) : -1;
}
