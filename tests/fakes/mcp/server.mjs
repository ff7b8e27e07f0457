#!/usr/bin/env node
// A scripted MCP server, Node only, no packages: JSON-RPC 2.0 over standard input and output
// (one JSON text per line), or over HTTP with `--http`: streamable HTTP on /mcp (POST, DELETE;
// a session id given at initialisation and required afterwards) and the older SSE transport
// (GET /sse names its endpoint, POST /messages?sessionId=… answers on the stream).
// With --http it listens on 127.0.0.1 on a free port and prints "FAKE_MCP_PORT=<port>".
//
// The script is the JSON of `--script <json>` (else of FAKE_MCP_SCRIPT); every key optional:
//   log          a file that gets one JSON line per message received ({message}) and, over
//                HTTP, per request ({http: {method, path, headers}})
//   protocolVersion  the version it answers (default: the client's when it knows it)
//   tools        the tool list (default: the tools below)
//   pageSize     tools/list pages of this many tools, chained by nextCursor
//   listFails    tools/list answers an error
//   answerEvents over streamable HTTP, answer requests as an event stream instead of JSON
//   endpoint     over SSE, the endpoint address it names (default "/messages?sessionId=…")
// Tools: echo {message} → "Echo: …"; two_texts; empty (no content); image (a text and an image
// block); silent (never answers); exit (the process ends); huge (a 33 MiB line); junk (a line
// that is not JSON, then the answer); ask (asks the client `ping`, then `roots/list`, and
// answers with what came back); env (the process environment as JSON); get.items.
import { appendFileSync } from "node:fs";
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";

const args = process.argv.slice(2);
const at = args.indexOf("--script");
const script = JSON.parse((at >= 0 ? args[at + 1] : process.env.FAKE_MCP_SCRIPT) || "{}");
const httpMode = args.includes("--http");
const KNOWN = ["2025-06-18", "2025-03-26", "2024-11-05"];

const defaultTools = [
  { name: "echo", description: "Echoes the message", inputSchema: { type: "object", properties: { message: { type: "string" } } } },
  { name: "two_texts", description: "", inputSchema: { properties: {} } },
  { name: "empty" },
  { name: "image", description: "A picture" },
  { name: "silent" },
  { name: "exit" },
  { name: "huge" },
  { name: "junk" },
  { name: "ask" },
  { name: "env" },
  { name: "get.items", description: "Items" },
];
const tools = script.tools ?? defaultTools;

function log(entry) {
  if (script.log) appendFileSync(script.log, JSON.stringify(entry) + "\n");
}

let nextId = 5000;
const waiting = new Map(); // our requests to the client: id → resolve

// One connection's way of sending a message to the client.
function makeSession(send) {
  return {
    send,
    request(method, params) {
      const id = nextId++;
      send({ jsonrpc: "2.0", id, method, params });
      return new Promise((resolve) => waiting.set(id, resolve));
    },
  };
}

function result(id, value) {
  return { jsonrpc: "2.0", id, result: value };
}
function error(id, code, message) {
  return { jsonrpc: "2.0", id, error: { code, message } };
}

// The answer to one message (null: none), possibly later.
async function handle(msg, session) {
  log({ message: msg });
  if (msg.method === undefined) {
    const resolve = waiting.get(msg.id);
    if (resolve) {
      waiting.delete(msg.id);
      resolve(msg);
    }
    return null;
  }
  const { id, method, params } = msg;
  if (id === undefined) return null; // notifications (initialized, cancelled) are only logged
  switch (method) {
    case "initialize": {
      const asked = params?.protocolVersion;
      const version = script.protocolVersion ?? (KNOWN.includes(asked) ? asked : KNOWN[0]);
      return result(id, { protocolVersion: version, capabilities: { tools: {} }, serverInfo: { name: "fake-mcp", version: "1.0.0" } });
    }
    case "ping":
      return result(id, {});
    case "tools/list": {
      if (script.listFails) return error(id, -32603, "listing is broken");
      const size = script.pageSize ?? tools.length;
      const start = params?.cursor ? Number(params.cursor) : 0;
      const page = tools.slice(start, start + size);
      const out = { tools: page };
      if (start + size < tools.length) out.nextCursor = String(start + size);
      return result(id, out);
    }
    case "tools/call":
      return callTool(id, params?.name, params?.arguments ?? {}, session);
    default:
      return error(id, -32601, `Method not found: ${method}`);
  }
}

async function callTool(id, name, args, session) {
  const text = (t) => ({ type: "text", text: t });
  switch (name) {
    case "echo":
      return result(id, { content: [text(`Echo: ${args.message}`)] });
    case "two_texts":
      return result(id, { content: [text("first"), text("second")] });
    case "empty":
      return result(id, { content: [] });
    case "image":
      return result(id, { content: [text("look"), { type: "image", data: "iVBORw0KGgo=", mimeType: "image/png" }] });
    case "silent":
      return new Promise(() => {});
    case "exit":
      process.exit(3);
      break;
    case "huge":
      if (!httpMode) process.stdout.write("x".repeat(33 * 1024 * 1024) + "\n");
      return new Promise(() => {});
    case "junk":
      if (!httpMode) process.stdout.write("this is not JSON\n");
      return result(id, { content: [text("after junk")] });
    case "ask": {
      const pong = await session.request("ping", {});
      const roots = await session.request("roots/list", {});
      return result(id, { content: [text(JSON.stringify({ ping: pong.result ?? null, roots: roots.error ?? roots.result }))] });
    }
    case "env":
      return result(id, { content: [text(JSON.stringify(process.env))] });
    case "get.items":
      return result(id, { content: [text("items")] });
    default:
      return result(id, { content: [text(`Unknown tool: ${name}`)], isError: true });
  }
}

// ---- stdio ----

function serveStdio() {
  const session = makeSession((m) => process.stdout.write(JSON.stringify(m) + "\n"));
  let buffer = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => {
    buffer += chunk;
    for (let nl; (nl = buffer.indexOf("\n")) >= 0; ) {
      const line = buffer.slice(0, nl).trim();
      buffer = buffer.slice(nl + 1);
      if (!line) continue;
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        continue; // not a message: ignored, as a server does
      }
      handle(msg, session).then((answer) => answer && session.send(answer));
    }
  });
  process.stdin.on("end", () => process.exit(0));
  process.stderr.write("fake MCP server ready\n");
}

// ---- HTTP ----

function readBody(req) {
  return new Promise((resolve) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (c) => (body += c));
    req.on("end", () => resolve(body));
  });
}

function serveHttp() {
  const sessions = new Set(); // streamable HTTP session ids
  const streams = new Map(); // SSE session id → response
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    log({ http: { method: req.method, path: url.pathname + url.search, headers: req.headers } });

    if (url.pathname === "/mcp") {
      if (req.method === "DELETE") {
        const sid = req.headers["mcp-session-id"];
        if (!sessions.has(sid)) return res.writeHead(404).end();
        sessions.delete(sid);
        return res.writeHead(200).end();
      }
      if (req.method !== "POST") return res.writeHead(405, { Allow: "POST, DELETE" }).end();
      const accept = req.headers.accept ?? "";
      if (!accept.includes("application/json") || !accept.includes("text/event-stream")) {
        return res.writeHead(406).end("Not Acceptable");
      }
      let msg;
      try {
        msg = JSON.parse(await readBody(req));
      } catch {
        return res.writeHead(400, { "Content-Type": "application/json" }).end(JSON.stringify(error(null, -32700, "Parse error")));
      }
      let sid = req.headers["mcp-session-id"];
      const headers = {};
      if (msg.method === "initialize") {
        sid = randomUUID();
        sessions.add(sid);
        headers["Mcp-Session-Id"] = sid;
      } else {
        if (!sid) return res.writeHead(400).end("Missing session");
        if (!sessions.has(sid)) return res.writeHead(404).end("Unknown session");
        const v = req.headers["mcp-protocol-version"];
        if (v !== undefined && !KNOWN.includes(v)) return res.writeHead(400).end("Bad protocol version");
      }
      if (msg.id === undefined || msg.method === undefined) {
        handle(msg, null);
        return res.writeHead(202, headers).end();
      }
      if (script.answerEvents) {
        res.writeHead(200, { ...headers, "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
        const session = makeSession((m) => res.write(`event: message\ndata: ${JSON.stringify(m)}\n\n`));
        const answer = await handle(msg, session);
        if (answer) res.end(`event: message\ndata: ${JSON.stringify(answer)}\n\n`);
        return;
      }
      const answer = await handle(msg, makeSession(() => {}));
      return res.writeHead(200, { ...headers, "Content-Type": "application/json" }).end(JSON.stringify(answer));
    }

    if (url.pathname === "/sse" && req.method === "GET") {
      if (!(req.headers.accept ?? "").includes("text/event-stream")) return res.writeHead(406).end();
      const sid = randomUUID();
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      streams.set(sid, res);
      req.on("close", () => streams.delete(sid));
      const endpoint = (script.endpoint ?? "/messages?sessionId={sid}").replace("{sid}", sid);
      res.write(`event: endpoint\ndata: ${endpoint}\n\n`);
      return;
    }
    if (url.pathname === "/messages" && req.method === "POST") {
      const stream = streams.get(url.searchParams.get("sessionId"));
      if (!stream) return res.writeHead(404).end("Unknown session");
      let msg;
      try {
        msg = JSON.parse(await readBody(req));
      } catch {
        return res.writeHead(400).end("Invalid message");
      }
      res.writeHead(202).end("Accepted");
      const session = makeSession((m) => stream.write(`event: message\ndata: ${JSON.stringify(m)}\n\n`));
      const answer = await handle(msg, session);
      if (answer) session.send(answer);
      return;
    }
    res.writeHead(404).end();
  });
  server.listen(0, "127.0.0.1", () => process.stdout.write(`FAKE_MCP_PORT=${server.address().port}\n`));
  process.on("SIGTERM", () => process.exit(0));
}

if (httpMode) serveHttp();
else serveStdio();
