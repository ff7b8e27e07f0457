#!/usr/bin/env node
// A scripted language server on standard input and output (Content-Length frames, JSON-RPC 2.0),
// for the protocol's edge cases. Node only, no packages.
//
// The script is the JSON object in FAKE_LSP_SCRIPT (every key optional):
//   log            a file that gets every message received, one JSON line each
//   askConfiguration  after `initialized`, request workspace/configuration for two sections
//   initialize     "silent": never answer it; "error": answer with an error
//   hover          "null" | "exit" (end the process instead of answering) | "huge" (a frame of
//                  70 MB announced) | "badLength" (a length that is no number) | {late: ms, value} |
//                  any other value: the result
//   definition     "single" (one Location) | "null" | "list" (two Locations)
//   references     the same as definition
//   junkFrame      before each publication, a frame that has no Content-Length header
//   diagnostics    the list published for each text received (default: one error naming the
//                  document's version)
//   trail          publish for the text received before each text, as a slow server does (the
//                  first text gets none)
// It refuses a frame without a body length and a body that is not JSON by ignoring it, as a
// server does, and exits on `exit`.
import { appendFileSync } from "node:fs";

const script = JSON.parse(process.env.FAKE_LSP_SCRIPT || "{}");
let buffer = Buffer.alloc(0);
let nextId = 1000;
const previous = new Map(); // uri -> the last text document received, for `trail`

function log(msg) {
  if (script.log) appendFileSync(script.log, JSON.stringify(msg) + "\n");
}

function send(msg) {
  const body = Buffer.from(JSON.stringify({ jsonrpc: "2.0", ...msg }), "utf8");
  process.stdout.write(`Content-Length: ${body.length}\r\n\r\n`);
  process.stdout.write(body);
}

function location(uri, line) {
  return { uri, range: { start: { line, character: 0 }, end: { line, character: 3 } } };
}

function locations(kind, uri) {
  if (kind === "single") return location(uri, 4);
  if (kind === "list") return [location(uri, 1), location(uri, 2)];
  return null;
}

function publish(received) {
  let doc = received;
  if (script.trail) {
    doc = previous.get(received.uri);
    previous.set(received.uri, received);
    if (!doc) return;
  }
  if (script.junkFrame) process.stdout.write("X-Junk: 1\r\n\r\n");
  const diagnostics = script.diagnostics ?? [
    {
      range: { start: { line: 0, character: 1 }, end: { line: 0, character: 2 } },
      severity: 1,
      message: `version ${doc.version}`,
      source: "fake",
    },
  ];
  send({ method: "textDocument/publishDiagnostics", params: { uri: doc.uri, version: doc.version, diagnostics } });
}

function handle(msg) {
  log(msg);
  const { id, method, params } = msg;
  if (method === undefined) return; // an answer to one of our requests: logged only
  switch (method) {
    case "initialize":
      if (script.initialize === "silent") return;
      if (script.initialize === "error") return send({ id, error: { code: -32603, message: "cannot start here" } });
      return send({ id, result: { capabilities: { textDocumentSync: 1, hoverProvider: true } } });
    case "initialized":
      if (script.askConfiguration) {
        send({ id: nextId++, method: "workspace/configuration", params: { items: [{ section: "a" }, { section: "b" }] } });
      }
      return;
    case "textDocument/didOpen":
      return publish(params.textDocument);
    case "textDocument/didChange":
      return publish(params.textDocument);
    case "textDocument/hover": {
      const h = script.hover;
      if (h === "exit") process.exit(0);
      if (h === "huge") return void process.stdout.write("Content-Length: 70000000\r\n\r\n{");
      if (h === "badLength") return void process.stdout.write("Content-Length: many\r\n\r\n{}");
      if (h === "null" || h === undefined) return send({ id, result: null });
      if (h && typeof h === "object" && "late" in h) {
        setTimeout(() => send({ id, result: h.value }), h.late);
        return;
      }
      return send({ id, result: h });
    }
    case "textDocument/definition":
      return send({ id, result: locations(script.definition, params.textDocument.uri) });
    case "textDocument/references":
      return send({ id, result: locations(script.references, params.textDocument.uri) });
    case "shutdown":
      return send({ id, result: null });
    case "exit":
      process.exit(0);
    default:
      if (id !== undefined) send({ id, error: { code: -32601, message: `Method not found: ${method}` } });
  }
}

process.stdin.on("data", (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (;;) {
    const end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const header = buffer.subarray(0, end).toString("ascii");
    const m = /Content-Length: *(\d+)/i.exec(header);
    if (!m) {
      buffer = buffer.subarray(end + 4);
      continue;
    }
    const length = Number(m[1]);
    if (buffer.length < end + 4 + length) return;
    const body = buffer.subarray(end + 4, end + 4 + length).toString("utf8");
    buffer = buffer.subarray(end + 4 + length);
    let msg;
    try {
      msg = JSON.parse(body);
    } catch {
      continue;
    }
    handle(msg);
  }
});
process.stdin.on("end", () => process.exit(0));
