// MCP servers through the real backend: the real servers of tests/mcp-servers over stdio, SSE
// and streamable HTTP, their tools in a chat turn scripted by the fake gateway, the routes that
// add, list, restart and remove them, the parse route, and the configuration at start-up,
// after a restart and at shutdown.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { Backend, ROOT, freePort } from "../lib/backend.ts";
import { apiRequest } from "../lib/api.ts";
import { openWindow } from "../lib/window.ts";
import { startSignedIn } from "../lib/signed_in.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "d4".repeat(32);
const EVERYTHING = resolve(ROOT, "tests/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
let cloud: FakeCloud;
let backend: Backend;
const started: ChildProcess[] = [];

before(async () => {
  ({ cloud, backend } = await startSignedIn(TOKEN));
});
after(async () => {
  for (const p of started) p.kill("SIGTERM");
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
});

const call = (b: Backend, method: string, path: string, body?: unknown) => apiRequest(b, TOKEN, method, path, body);

async function status(b: Backend, name: string) {
  const r = await call(b, "GET", "/mcp/servers");
  assert.equal(r.status, 200);
  return r.json.servers.find((s: any) => s.name === name);
}

// The processes running the everything server in stdio mode.
function stdioServers(): number[] {
  const out: number[] = [];
  for (const e of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const cmd = readFileSync(`/proc/${e}/cmdline`, "utf8").split("\0");
      if (cmd.includes(EVERYTHING) && cmd.includes("stdio")) out.push(Number(e));
    } catch {
      /* gone */
    }
  }
  return out;
}

// Those still running a while after their backend stopped: their input closed and their groups
// signalled, the servers end, on a loaded machine a moment after the backend.
async function stdioServersLeft(): Promise<number[]> {
  for (let i = 0; i < 200 && stdioServers().length > 0; i++) await new Promise((ok) => setTimeout(ok, 50));
  return stdioServers();
}

// The everything server in an HTTP mode on a port of its own, once it accepts requests.
async function startHttpServer(mode: "sse" | "streamableHttp"): Promise<string> {
  const port = await freePort();
  const proc = spawn("node", [EVERYTHING, mode], { env: { ...process.env, PORT: String(port) }, stdio: "ignore" });
  started.push(proc);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 600; i++) {
    try {
      await fetch(`${base}/`);
      return base;
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  throw new Error(`the everything server (${mode}) did not start`);
}

// One chat turn whose model calls `calls` in turn; the tool results the model got back.
async function toolResults(calls: Array<{ name: string; arguments: object }>): Promise<string[]> {
  const turns: any[] = calls.map((c, i) => ({ tool_calls: [{ id: `call_${i}`, name: c.name, arguments: c.arguments }] }));
  await cloud.chat(...turns, { content: "Done." });
  const before = (await completions()).length;
  const w = await openWindow(backend.port, TOKEN);
  try {
    // No word of the full tool list ("tools", "help"): the list would pass its cap and drop the
    // server's last tools.
    w.send({ type: "chat", message: "utilise le serveur mcp" });
    for (;;) if ((await w.next(30000)).type === "chat_end") break;
  } finally {
    w.ws.close();
  }
  const seen = (await completions()).slice(before);
  return seen.slice(1).map((r: any) => r.json.messages.at(-1).content);
}

async function completions() {
  return (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions"));
}

test("the parse route reads addresses, configurations and command lines", async () => {
  const record = (over: object) => ({ type: "stdio", command: [], env: {}, url: null, headers: {}, enabled: true, timeout: 30000, ...over });
  const cases: Array<[object, object]> = [
    [{ input: "npx -y @scope/server-files /tmp" }, { name: "files", config: record({ command: ["npx", "-y", "@scope/server-files", "/tmp"] }) }],
    [{ input: "uvx some-server" }, { name: "uvx", config: record({ command: ["uvx", "some-server"] }) }],
    [{ input: '{"mcpServers":{"fs":{"command":"npx","args":["-y","pkg"]},"b":{"url":"http://x"}}}' }, { name: "fs", config: record({ command: ["npx", "-y", "pkg"] }) }],
    [{ input: '{"command":"npx","args":["-y","pkg"]}' }, { name: "server", config: record({ command: ["npx", "-y", "pkg"] }) }],
    [{ input: '{"url":"https://mcp.example.com/sse","type":"websocket"}' }, { name: "example", config: record({ type: "streamable_http", url: "https://mcp.example.com/sse" }) }],
    [{ input: "https://api.github.com/mcp", token: "t0k" }, { name: "github", config: record({ type: "streamable_http", url: "https://api.github.com/mcp", headers: { Authorization: "Bearer t0k" } }) }],
    [{ input: "npx pkg", token: "t0k" }, { name: "npx", config: record({ command: ["npx", "pkg"] }) }],
    [{ input: "{not json" }, { name: "{not", config: record({ command: ["{not", "json"] }) }],
    [{ input: '"unclosed' }, { error: "No closing quotation" }],
    [{ input: "" }, { error: "Empty input" }],
    [{ input: "{}" }, { error: "Unrecognized JSON format" }],
  ];
  for (const [body, answer] of cases) {
    const r = await call(backend, "POST", "/mcp/servers/parse", body);
    assert.equal(r.status, 200, JSON.stringify(body));
    assert.deepEqual(r.json, answer, JSON.stringify(body));
  }
  // Parsing stores nothing.
  assert.deepEqual((await call(backend, "GET", "/mcp/servers")).json, { servers: [] });
});

test("a real server over stdio: added, listed with its secrets masked, its tools in a chat", async () => {
  const r = await call(backend, "POST", "/mcp/servers", { name: "everything", command: ["node", EVERYTHING, "stdio"], env: { K: "secret" } });
  assert.deepEqual(r.json, { name: "everything", status: "connected" });
  const line = /MCP \[everything\] connected via stdio \((\d+) tools\)/.exec(backend.output);
  assert.ok(line, backend.output.slice(-2000));
  const listing = await call(backend, "GET", "/mcp/servers");
  const entry = listing.json.servers.find((s: any) => s.name === "everything");
  assert.equal(entry.tool_count, Number(line[1]));
  assert.equal(entry.config.env.K, "********");
  assert.ok(!JSON.stringify(listing.json).includes("secret"));

  const results = await toolResults([
    { name: "mcp_everything_echo", arguments: { message: "héllo" } },
    { name: "mcp_everything_get_sum", arguments: { a: 2, b: 3 } },
    { name: "mcp_everything_get_tiny_image", arguments: {} },
    { name: "mcp_everything_get_env", arguments: {} },
  ]);
  const offered: string[] = (await completions()).at(-5)!.json.tools.map((t: any) => t.function.name);
  assert.ok(offered.includes("mcp_everything_echo") && offered.includes("mcp_everything_get_sum"), offered.join(" "));
  assert.equal(results[0], "Echo: héllo");
  assert.equal(results[1], "The sum of 2 and 3 is 5.");
  const image = results[2].split("\n");
  assert.equal(image[0], "Here's the image you requested:");
  assert.equal(JSON.parse(image[1]).type, "image");
  const env = JSON.parse(results[3]);
  assert.equal(env.K, "secret");
  assert.equal(env.HALVO_PHONE_DATA_PATH, join(backend.dataDir, "data"));
  assert.equal(env.HALVO_PHONE_BACKEND_TOKEN, undefined);

  assert.deepEqual((await call(backend, "DELETE", "/mcp/servers/everything")).json, { removed: "everything" });
  assert.equal(await status(backend, "everything"), undefined);
});

test("the same server over SSE and streamable HTTP", async () => {
  for (const [mode, type, path, via] of [
    ["sse", "sse", "/sse", "SSE"],
    ["streamableHttp", "streamable_http", "/mcp", "Streamable HTTP"],
  ] as const) {
    const base = await startHttpServer(mode);
    const name = `every_${mode}`;
    const r = await call(backend, "POST", "/mcp/servers", { name, type, url: base + path });
    assert.deepEqual(r.json, { name, status: "connected" }, backend.output.slice(-2000));
    assert.ok(await backend.waitForOutput(`MCP [${name}] connected via ${via} (`));
    assert.deepEqual(await toolResults([{ name: `mcp_${name}_echo`, arguments: { message: via } }]), [`Echo: ${via}`]);
    await call(backend, "DELETE", `/mcp/servers/${name}`);
  }
});

test("the manager's routes: restart, removal, a disabled server, a refused type", async () => {
  assert.deepEqual((await call(backend, "POST", "/mcp/servers/nope/restart")).json, { name: "nope", status: "not_found" });
  assert.deepEqual((await call(backend, "DELETE", "/mcp/servers/never")).json, { removed: "never" });
  const off = await call(backend, "POST", "/mcp/servers", { name: "off", command: ["node", EVERYTHING, "stdio"], enabled: false });
  assert.deepEqual(off.json, { name: "off", status: "disabled" });
  assert.equal((await status(backend, "off")).tool_count, 0);
  assert.deepEqual((await call(backend, "POST", "/mcp/servers/off/restart")).json, { name: "off", status: "connected" });
  assert.ok((await status(backend, "off")).tool_count > 0);
  await call(backend, "DELETE", "/mcp/servers/off");
  assert.equal((await call(backend, "POST", "/mcp/servers", { name: "bad", type: "ws", url: "ws://x" })).status, 500);
  assert.equal(await status(backend, "bad"), undefined);
});

test("start-up connects the configuration, a restart keeps added servers, shutdown ends them", async () => {
  const servers = {
    everything: { command: ["node", EVERYTHING, "stdio"] },
    broken: { command: ["/nonexistent"] },
    x: { type: "ws", url: "ws://h" },
  };
  const first = await Backend.start({ token: TOKEN, env: { MCP_SERVERS: JSON.stringify(servers) } });
  let second: Backend | undefined;
  try {
    assert.ok(await first.waitForOutput("MCP: 1/2 servers connected", 30000), first.output.slice(-3000));
    assert.ok(first.output.includes("MCP config error for 'x': "));
    const broken = await status(first, "broken");
    assert.equal(broken.status, "failed");
    assert.ok(broken.error.includes("/nonexistent"), broken.error);
    const x = await status(first, "x");
    assert.equal(x.status, "failed");
    assert.equal(x.config, null);
    assert.deepEqual((await call(first, "POST", "/mcp/servers", { name: "added", command: ["node", EVERYTHING, "stdio"] })).json, { name: "added", status: "connected" });
    assert.equal(stdioServers().length >= 2, true);

    await first.stop();
    // The disconnects have a share of the shutdown's budget (half a second); on a loaded machine
    // the step can be cut off at it, and the servers end by themselves when their pipes close.
    assert.match(first.output, /MCP: all servers disconnected|MCP shutdown error: timed out after/, first.output.slice(-3000));
    assert.deepEqual(await stdioServersLeft(), []);

    second = await Backend.start({ token: TOKEN, dataDir: first.dataDir, env: { MCP_SERVERS: JSON.stringify(servers) } });
    assert.ok(await second.waitForOutput("MCP: 2/3 servers connected", 30000), second.output.slice(-3000));
    assert.equal((await status(second, "added")).status, "connected");
  } finally {
    await second?.stop();
    await first.stop();
    first.cleanup();
  }
  assert.deepEqual(await stdioServersLeft(), []);
});
