// The backend under hostile input through the real binary: requests for another host (DNS
// rebinding) and WebSocket upgrades from foreign pages are refused, and a flood of tokenless
// connections and bodies does not keep the backend from answering its own windows.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { connect, Socket } from "node:net";
import { readFileSync, readdirSync } from "node:fs";
import { Backend, removeDataDir } from "../lib/backend.ts";

const TOKEN = "d1".repeat(32);
let backend: Backend;

before(async () => {
  backend = await Backend.start({ token: TOKEN });
});

after(async () => {
  await backend.stop();
  backend.cleanup();
});

// Sends `head` (and `body`) on a new connection; resolves with what came back when the server
// closes it, or with the head of the answer for an upgrade.
function exchange(head: string, body: Buffer = Buffer.alloc(0), upgrade = false): Promise<string> {
  return new Promise((ok) => {
    const s = connect(backend.port, "127.0.0.1");
    let got = "";
    const done = () => {
      s.destroy();
      ok(got);
    };
    s.on("connect", () => {
      s.write(head);
      if (body.length) s.write(body);
    });
    s.on("data", (d) => {
      got += d.toString("latin1");
      if (upgrade && got.includes("\r\n\r\n")) done();
    });
    s.on("error", () => {});
    s.on("close", done);
  });
}

const statusOf = (answer: string) => Number(answer.slice(9, 12));

test("Host and Origin table over a tokenless route, a guarded route and both WebSockets", async () => {
  const ours = `127.0.0.1:${backend.port}`;
  const hosts: Array<[string, string | null, boolean]> = [
    ["ours", ours, true],
    ["localhost", `localhost:${backend.port}`, true],
    ["evil.example", "evil.example", false],
    ["evil.example with our port", `evil.example:${backend.port}`, false],
    ["127.0.0.1.evil.example", `127.0.0.1.evil.example:${backend.port}`, false],
    ["none", null, false],
  ];
  const origins: Array<[string, string | null, boolean]> = [
    ["no Origin", null, true],
    ["the interface", "http://localhost:5173", true],
    ["evil.example", "http://evil.example", false],
    ["null", "null", false],
  ];
  const targets: Array<[string, string, boolean]> = [
    ["tokenless route", "/", false],
    ["guarded route", `/settings?token=${TOKEN}`, false],
    ["event hub", `/ws?token=${TOKEN}`, true],
    ["meeting stream", `/ws/recap/mic?token=${TOKEN}&recap_id=meeting_1`, true],
  ];
  for (const [targetName, target, ws] of targets) {
    for (const [hostName, host, hostOk] of hosts) {
      for (const [originName, origin, originOk] of origins) {
        let head = `GET ${target} HTTP/1.1\r\n`;
        if (host !== null) head += `Host: ${host}\r\n`;
        if (origin !== null) head += `Origin: ${origin}\r\n`;
        if (ws) {
          head +=
            "Upgrade: websocket\r\nConnection: Upgrade\r\n" +
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        } else {
          head += "Connection: close\r\n";
        }
        const answer = await exchange(head + "\r\n", undefined, ws);
        const want = !hostOk ? 400 : ws && !originOk ? 403 : ws ? 101 : 200;
        assert.equal(statusOf(answer), want, `${targetName}, Host ${hostName}, ${originName}`);
      }
    }
  }
  // HTTP/1.0 need not name a host.
  assert.equal(statusOf(await exchange("GET / HTTP/1.0\r\n\r\n")), 200);
});

function rss(): number {
  const status = readFileSync(`/proc/${backend.proc.pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)![1]) * 1024;
}

test("under 1,100 idle connections and 300 tokenless 1 MiB posts the windows are still served", async () => {
  const idle: Socket[] = [];
  await Promise.all(
    Array.from({ length: 1100 }, () =>
      new Promise<void>((ok, fail) => {
        const s = connect(backend.port, "127.0.0.1", () => ok());
        s.on("error", fail);
        idle.push(s);
      }),
    ),
  );
  const body = Buffer.alloc(1 << 20, "x");
  const head =
    `POST /api/status/chat-begin HTTP/1.1\r\nHost: 127.0.0.1:${backend.port}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`;
  const flood = Promise.all(Array.from({ length: 300 }, () => exchange(head, body)));

  const started = Date.now();
  const r = await fetch(`${backend.url}/settings`, {
    headers: { "X-Halvo-Zadaz-Token": TOKEN },
    // A guard against a hang only: the time itself is a benchmark figure (bench/flood_bench.sh).
    signal: AbortSignal.timeout(60_000),
  });
  const elapsed = Date.now() - started;
  assert.equal(r.status, 200);
  await r.json();

  const answers = await flood;
  const refused = answers.filter((a) => statusOf(a) === 413).length;
  assert.equal(refused, 300, "every oversized tokenless body is refused");
  console.log(
    `flood: GET /settings answered in ${elapsed} ms (goal < 1000 ms); ` +
      `backend resident memory ${(rss() / (1 << 20)).toFixed(1)} MiB (goal < 100 MiB)`,
  );
  for (const s of idle) s.destroy();
  // Still serving, and the chat table holds nothing from the flood.
  const again = await fetch(`${backend.url}/`);
  assert.equal(again.status, 200);
});

// Opens `count` connections to `port` and sends `data` on each; `onAnswer` gets the head of
// each answer that comes back.
async function openSockets(port: number, count: number, data = "", onAnswer = (_: string) => {}) {
  const sockets: Socket[] = [];
  await Promise.all(
    Array.from({ length: count }, () =>
      new Promise<void>((ok) => {
        const s = connect(port, "127.0.0.1", () => (data ? s.write(data, () => ok()) : ok()));
        let got = "";
        s.on("data", (d) => {
          if (got.includes("\r\n\r\n")) return;
          got += d.toString("latin1");
          if (got.includes("\r\n\r\n")) onAnswer(got);
        });
        s.on("error", () => ok());
        sockets.push(s);
      }),
    ),
  );
  return sockets;
}

// How many connections wait in the accept queue of the backend listening on `port`.
function acceptQueue(port: number): number {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f[1] === local && f[3] === "0A") return parseInt(f[4].split(":")[1], 16);
  }
  throw new Error(`nothing listens on port ${port}`);
}

// Waits until the backend has taken every connection that waits for it.
async function flooded(port: number) {
  for (const deadline = Date.now() + 120_000; acceptQueue(port) > 0 && Date.now() < deadline; ) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(acceptQueue(port), 0, "the backend takes the flood's connections");
}

function openDescriptors(b: Backend): number {
  return readdirSync(`/proc/${b.proc.pid}/fd`).length;
}

// Waits until the backend has closed the connections it held beyond `descriptors`.
async function closedAgain(b: Backend, descriptors: number) {
  for (const deadline = Date.now() + 120_000; openDescriptors(b) > descriptors && Date.now() < deadline; ) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(openDescriptors(b) <= descriptors, "the backend closes the flood's connections");
}

// GET /settings with the token answers, `times` times (the time-out only guards against a hang).
async function settingsAnswer(b: Backend, times: number) {
  for (let i = 0; i < times; i++) {
    const r = await fetch(`${b.url}/settings`, {
      headers: { "X-Halvo-Zadaz-Token": TOKEN },
      signal: AbortSignal.timeout(60_000),
    });
    assert.equal(r.status, 200);
    await r.json();
  }
}

test("4,200 unfinished tokenless bodies, with 1,100 connections idle: the windows are served and the memory comes back", async () => {
  const port = backend.port;
  const head =
    `POST /api/status/chat-beat HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
    `Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n` +
    `40\r\n{"conversation_id": "`;
  await settingsAnswer(backend, 1);
  const descriptors = openDescriptors(backend);
  // A first, smaller flood of the same bodies takes each code path once: the sanitizer build
  // keeps what it records of a new path for good, which is no memory a flood holds.
  const first = await openSockets(port, 1100, head);
  await flooded(port);
  for (const s of first) s.destroy();
  await closedAgain(backend, descriptors);
  const before = rss();
  const answered: string[] = [];
  const sockets = [
    ...(await openSockets(port, 1100)),
    ...(await openSockets(port, 4200, head, (a) => answered.push(a))),
  ];
  await flooded(port);
  await settingsAnswer(backend, 5);
  const during = rss();
  // What was answered is the refusal of a full tokenless share.
  for (const a of answered) assert.equal(statusOf(a), 503, a.slice(0, 80));
  for (const s of sockets) s.destroy();
  await closedAgain(backend, descriptors);
  const after = rss();
  const mib = (n: number) => `${(n / (1 << 20)).toFixed(1)} MiB`;
  console.log(`tokenless bodies: resident memory ${mib(before)} before, ${mib(during)} during, ${mib(after)} after`);
  assert.ok(after <= before * 1.2, `resident memory ${mib(after)} after the flood, ${mib(before)} before`);
  await settingsAnswer(backend, 1);
});

test("600 unfinished request heads under a limit of 300 descriptors do not lock the windows out", async () => {
  const b = await Backend.start({ token: TOKEN, descriptors: 300 });
  try {
    const sockets = await openSockets(b.port, 600, `GET /settings HTTP/1.1\r\nHost: 127.0.0.1:${b.port}\r\n`);
    await flooded(b.port);
    await settingsAnswer(b, 3);
    for (const s of sockets) s.destroy();
  } finally {
    await b.stop();
    b.cleanup();
  }
});

test("secrets in a request target are masked in the access log", async () => {
  const cases: Array<[string, string, string]> = [
    ["/settings?supabase_access_token=S3CRET-A", "/settings?supabase_access_token=***", "S3CRET-A"],
    ["/settings?theme=x&oauth_access_token=S3CRET-B", "/settings?theme=x&oauth_access_token=***", "S3CRET-B"],
    ["/api/halvo/%63allback?error=S3CRET-C&state=s", "/api/halvo/%63allback?***", "S3CRET-C"],
  ];
  for (const [target, logged, secret] of cases) {
    const r = await fetch(`${backend.url}${target}`, { headers: { "X-Halvo-Zadaz-Token": TOKEN }, redirect: "manual" });
    await r.arrayBuffer();
    assert.ok(await backend.waitForOutput(`"GET ${logged} HTTP/1.1"`), `${logged} is not in the log`);
    assert.ok(!backend.output.includes(secret), `${secret} is in the log`);
  }
});

// ---- backup import through the real binary

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(b: Buffer): number {
  let c = 0xffffffff;
  for (const byte of b) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP archive of stored members.
function zip(members: Array<[string, Buffer | string]>): Buffer {
  const locals: Buffer[] = [];
  const centrals: Buffer[] = [];
  let offset = 0;
  for (const [name, raw] of members) {
    const data = Buffer.isBuffer(raw) ? raw : Buffer.from(raw);
    const n = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, n, data);
    centrals.push(central, n);
    offset += local.length + n.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(members.length, 8);
  end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

async function importArchive(b: Backend, archive: Buffer) {
  const form = new FormData();
  form.append("file", new Blob([archive], { type: "application/zip" }), "backup.zip");
  const r = await fetch(`${b.url}/backup/import`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN },
    body: form,
  });
  return { status: r.status, json: await r.json() };
}

async function getJson(b: Backend, path: string) {
  const r = await fetch(`${b.url}${path}`, { headers: { "X-Halvo-Zadaz-Token": TOKEN } });
  return { status: r.status, json: await r.json() };
}

test("a text file named vexo.db is refused and the next start is fine", async () => {
  const b = await Backend.start({ token: TOKEN });
  try {
    const patch = await fetch(`${b.url}/settings`, {
      method: "PATCH",
      headers: { "X-Halvo-Zadaz-Token": TOKEN, "Content-Type": "application/json" },
      body: JSON.stringify({ theme: "dark" }),
    });
    assert.equal(patch.status, 200);
    const bad = await importArchive(b, zip([["metadata.json", "{}"], ["vexo.db", "just some text"]]));
    assert.equal(bad.status, 400);
    assert.equal(bad.json.detail, "Invalid backup: vexo.db is not a valid database");
    const slip = await importArchive(
      b,
      zip([["metadata.json", "{}"], ["content/../../../escaped.txt", "x"], ["content/a", "f"], ["content/a/b", "g"]]),
    );
    assert.equal(slip.status, 400);
    assert.equal((await getJson(b, "/settings")).json.theme, "dark");
    await b.stop();
    const again = await Backend.start({ token: TOKEN, dataDir: b.dataDir });
    try {
      const root = await getJson(again, "/");
      assert.equal(root.json.status, "healthy");
      assert.equal((await getJson(again, "/settings")).json.theme, "dark");
    } finally {
      await again.stop();
    }
  } finally {
    await b.stop();
    b.cleanup();
  }
});

test("a real export of 100 MB is restored", async () => {
  const b = await Backend.start({ token: TOKEN });
  try {
    const { randomBytes } = await import("node:crypto");
    const { mkdirSync, writeFileSync, rmSync, existsSync } = await import("node:fs");
    const { join } = await import("node:path");
    const media = join(b.dataDir, "data", "media");
    mkdirSync(media, { recursive: true });
    const recording = randomBytes(100 << 20);
    writeFileSync(join(media, "recording.bin"), recording);
    const r = await fetch(`${b.url}/backup/export`, {
      method: "POST",
      headers: { "X-Halvo-Zadaz-Token": TOKEN },
    });
    assert.equal(r.status, 200);
    const archive = Buffer.from(await r.arrayBuffer());
    assert.ok(archive.length > 100 << 20);

    rmSync(join(media, "recording.bin"));
    const restored = await importArchive(b, archive);
    assert.equal(restored.status, 200, JSON.stringify(restored.json));
    assert.equal(restored.json.restored, true);
    assert.ok(existsSync(join(media, "recording.bin")));
    assert.ok(readFileSync(join(media, "recording.bin")).equals(recording));
    assert.equal((await getJson(b, "/")).status, 200);
  } finally {
    await b.stop();
    b.cleanup();
  }
});

test("a database whose quick check fails is reported by the health answer and left as it is", async () => {
  const { mkdtempSync, mkdirSync, writeFileSync, readFileSync: read } = await import("node:fs");
  const { tmpdir } = await import("node:os");
  const { join } = await import("node:path");
  const dir = mkdtempSync(join(tmpdir(), "halvo-it-"));
  mkdirSync(join(dir, "data"), { recursive: true });
  const junk = "SQLite format 3\0" + "x".repeat(4000);
  writeFileSync(join(dir, "data", "vexo.db"), junk, "latin1");
  const b = await Backend.start({ token: TOKEN, dataDir: dir });
  try {
    const root = await getJson(b, "/");
    assert.equal(root.status, 200);
    assert.equal(root.json.status, "degraded");
    assert.match(root.json.database, /^quick check failed: /);
    assert.ok(await b.waitForOutput("Database quick check failed"), b.output.slice(-2000));
    assert.equal(read(join(dir, "data", "vexo.db"), "latin1"), junk);
  } finally {
    await b.stop();
    removeDataDir(dir);
  }
});
