// The fake coding-agent server: its HTTP interface, sessions kept per folder, one event stream
// for every folder, and prompts that play a folder's script or stream a model gateway's answer.
//
// Every call but GET /path and GET /global/event names its folder twice, in the query key
// `directory` and the header `x-opencode-directory`; a call without both, or with two different
// values, is refused with 400. Unknown sessions, permissions and questions answer 404; a body
// that is not what the call takes answers 400.
//
// Admin calls (not logged, no folder needed):
//   POST /__admin/script {directory, steps}  what a prompt in that folder plays (see Step)
//   POST /__admin/session {directory, id?, title?, time?, messages?}  a stored session
//   POST /__admin/emit {directory?, payload}  one event on the stream, as it is
//   POST /__admin/reset                       forget sessions, scripts and the request log
//   GET  /__admin/requests                    [{method, path, query, directory, body}]
//   GET  /__admin/env                         the environment the server started with
//   POST /__admin/exit {text?, code?}         write the text to standard error and exit
import { readdirSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";

type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
type Obj = { [k: string]: Json };

interface Message {
  info: Obj;
  parts: Obj[];
}

interface Session {
  id: string;
  directory: string;
  title?: string;
  time?: Obj;
  parentID?: string;
  revert?: Obj;
  messages: Message[];
  status: "idle" | "busy";
}

// One step of a script. Strings "$session" become the prompt's session id, "$n" the repeat's
// index and "$now" the sending time (milliseconds since the epoch, with fractions).
//   {event: {type, properties}, directory?}  sends the event (its folder: the session's)
//   {repeat: n, event, every?}               sends it n times, `every` milliseconds apart
//   {wait: "permission" | "question", id}    waits until that request is answered
//   {refuse: {status, body}}                 (first step only) the prompt is refused so
type Step = {
  event?: { type: string; properties: Json };
  directory?: string;
  repeat?: number;
  every?: number;
  wait?: "permission" | "question";
  id?: string;
  refuse?: { status: number; body: string };
};

interface LogEntry {
  method: string;
  path: string;
  query: Record<string, string>;
  directory: string | null;
  body: Json | string | null;
}

class HttpFailure extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

const AGENTS: Obj[] = [
  { name: "build", mode: "primary", description: "The default agent" },
  { name: "plan", mode: "primary", description: "Plans without changing files" },
  { name: "general", mode: "subagent", description: "Searches and answers" },
  { name: "title", mode: "primary", description: "Writes session titles" },
  { name: "summary", mode: "primary", description: "Summarises sessions" },
  { name: "compaction", mode: "primary", description: "Compacts long sessions" },
];

const SKIP = new Set(["node_modules", ".git", "dist", "build"]);

function isObj(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function substitute(v: Json, vars: Record<string, () => string | number>): Json {
  if (typeof v === "string") {
    if (v in vars) return vars[v]();
    let out = v;
    for (const [k, f] of Object.entries(vars)) if (out.includes(k)) out = out.split(k).join(String(f()));
    return out;
  }
  if (Array.isArray(v)) return v.map((x) => substitute(x, vars));
  if (isObj(v)) return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, substitute(x, vars)]));
  return v;
}

export class Agent {
  private server = http.createServer((req, res) => void this.handle(req, res));
  private clients = new Set<http.ServerResponse>();
  private sessions = new Map<string, Session>();
  private scripts = new Map<string, Step[]>();
  private pending = new Map<string, { kind: "permission" | "question"; answered: (body: Obj) => void }>();
  private requests: LogEntry[] = [];
  private counter = 0;

  listen(port: number, host: string): Promise<void> {
    return new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, host, () => resolve());
    });
  }

  port(): number {
    return (this.server.address() as AddressInfo).port;
  }

  private nextId(prefix: string): string {
    this.counter += 1;
    return `${prefix}_${Date.now().toString(36)}${String(this.counter).padStart(4, "0")}`;
  }

  // ---- the event stream

  private emit(directory: string | null, payload: Json) {
    const envelope: Obj = { payload };
    if (directory !== null) envelope.directory = directory;
    const line = `data: ${JSON.stringify(envelope)}\n\n`;
    for (const c of this.clients) c.write(line);
  }

  private openStream(req: http.IncomingMessage, res: http.ServerResponse) {
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", connection: "keep-alive" });
    res.write(": connected\n\n");
    res.write(`data: ${JSON.stringify({ payload: { type: "server.connected", properties: {} } })}\n\n`);
    this.clients.add(res);
    req.on("close", () => this.clients.delete(res));
  }

  // What an event says about the session's stored state.
  private record(session: Session, payload: Obj) {
    const props = isObj(payload.properties) ? payload.properties : {};
    if (payload.type === "session.status" && isObj(props.status) && props.sessionID === session.id) {
      session.status = props.status.type === "busy" ? "busy" : "idle";
    } else if (payload.type === "message.updated" && isObj(props.info) && props.info.sessionID === session.id) {
      const info = props.info;
      const found = session.messages.find((m) => m.info.id === info.id);
      if (found) found.info = info;
      else session.messages.push({ info, parts: [] });
    } else if (payload.type === "message.part.updated" && isObj(props.part) && props.part.sessionID === session.id) {
      const part = props.part;
      const message = session.messages.find((m) => m.info.id === part.messageID);
      if (!message) return;
      const at = message.parts.findIndex((p) => p.id === part.id);
      if (at >= 0) message.parts[at] = part;
      else message.parts.push(part);
    }
  }

  private send(session: Session, payload: Obj, directory = session.directory) {
    if (directory === session.directory) this.record(session, payload);
    this.emit(directory, payload);
  }

  private async play(session: Session, steps: Step[]) {
    for (const step of steps) {
      if (step.wait) {
        const id = String(step.id);
        await new Promise<void>((resolve) => {
          const waiting = this.pending.get(id);
          if (!waiting) return resolve();
          this.pending.set(id, { kind: waiting.kind, answered: () => resolve() });
        });
        continue;
      }
      if (!step.event) continue;
      const count = step.repeat ?? 1;
      for (let n = 0; n < count; n++) {
        const vars = { $session: () => session.id, $now: () => performance.timeOrigin + performance.now(), $n: () => n };
        const payload = substitute(step.event as unknown as Json, vars) as Obj;
        const props = isObj(payload.properties) ? payload.properties : {};
        if ((payload.type === "permission.asked" || payload.type === "question.asked") && typeof props.id === "string") {
          this.pending.set(props.id, { kind: payload.type === "permission.asked" ? "permission" : "question", answered: () => {} });
        }
        this.send(session, payload, step.directory ?? session.directory);
        if (step.every) await new Promise((r) => setTimeout(r, step.every));
      }
      // Comment lines between steps, as a live stream carries them.
      for (const c of this.clients) c.write(": step\n\n");
      await new Promise((r) => setImmediate(r));
    }
  }

  // An answer from the model gateway of the configuration the server was started with.
  private async answer(session: Session, text: string, model: string | undefined) {
    const busy = { type: "session.status", properties: { sessionID: session.id, status: { type: "busy" } } };
    this.send(session, busy);
    const user = { id: this.nextId("msg"), sessionID: session.id, role: "user", time: { created: Date.now() } };
    this.send(session, { type: "message.updated", properties: { info: user } });
    const failed = (error: string) =>
      this.send(session, { type: "session.status", properties: { sessionID: session.id, status: { type: "error", error } } });
    let config: Obj | null = null;
    try {
      config = process.env.OPENCODE_CONFIG_CONTENT ? JSON.parse(process.env.OPENCODE_CONFIG_CONTENT) : null;
    } catch {
      config = null;
    }
    const provider = isObj(config) && isObj(config.provider) && isObj(config.provider.orbek) ? config.provider.orbek : null;
    const options = provider && isObj(provider.options) ? provider.options : null;
    if (!options || typeof options.baseURL !== "string") return failed("No model provider is configured");
    const modelId = model ?? (isObj(provider!.models) ? Object.keys(provider!.models)[0] : "default");
    const assistant: Obj = { id: this.nextId("msg"), sessionID: session.id, role: "assistant", time: { created: Date.now() } };
    const partId = this.nextId("prt");
    try {
      const r = await fetch(`${options.baseURL}/chat/completions`, {
        method: "POST",
        headers: { "content-type": "application/json", authorization: `Bearer ${options.apiKey}` },
        body: JSON.stringify({ model: modelId, stream: true, messages: [{ role: "user", content: text }] }),
      });
      if (!r.ok || !r.body) return failed(`model gateway answered ${r.status}`);
      this.send(session, { type: "message.updated", properties: { info: assistant } });
      let buffer = "";
      let whole = "";
      const decoder = new TextDecoder();
      for await (const chunk of r.body as unknown as AsyncIterable<Uint8Array>) {
        buffer += decoder.decode(chunk, { stream: true });
        let nl: number;
        while ((nl = buffer.indexOf("\n")) >= 0) {
          const line = buffer.slice(0, nl).trim();
          buffer = buffer.slice(nl + 1);
          if (!line.startsWith("data:")) continue;
          const data = line.slice(5).trim();
          if (data === "[DONE]") continue;
          try {
            const delta = JSON.parse(data)?.choices?.[0]?.delta?.content;
            if (typeof delta === "string" && delta) {
              whole += delta;
              this.emit(session.directory, {
                type: "message.part.delta",
                properties: { sessionID: session.id, messageID: assistant.id, partID: partId, field: "text", delta },
              });
            }
          } catch {
            // not a chunk
          }
        }
      }
      const part = { id: partId, sessionID: session.id, messageID: assistant.id, type: "text", text: whole };
      this.send(session, { type: "message.part.updated", properties: { part } });
      this.send(session, { type: "message.updated", properties: { info: { ...assistant, tokens: { input: 0, output: 0 } } } });
      this.send(session, { type: "session.status", properties: { sessionID: session.id, status: { type: "idle" } } });
    } catch (e) {
      failed(`model gateway unreachable: ${(e as Error).message}`);
    }
  }

  // ---- requests

  private async handle(req: http.IncomingMessage, res: http.ServerResponse) {
    const url = new URL(req.url ?? "/", "http://x");
    const raw = await new Promise<string>((resolve) => {
      const chunks: Buffer[] = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    });
    const reply = (status: number, body?: Json, plain?: string) => {
      if (plain !== undefined) {
        res.writeHead(status, { "content-type": "text/plain", "content-length": Buffer.byteLength(plain) });
        return res.end(plain);
      }
      if (body === undefined) {
        res.writeHead(status);
        return res.end();
      }
      const text = JSON.stringify(body);
      res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
      res.end(text);
    };
    try {
      if (url.pathname.startsWith("/__admin/")) return reply(200, this.admin(req.method ?? "GET", url.pathname, raw));
      const query = Object.fromEntries(url.searchParams.entries());
      const header = req.headers["x-opencode-directory"];
      const directory = typeof header === "string" ? header : null;
      let body: Json | string | null = null;
      if (raw) {
        try {
          body = JSON.parse(raw);
        } catch {
          body = raw;
        }
      }
      this.requests.push({ method: req.method ?? "GET", path: url.pathname, query, directory, body });
      if (typeof body === "string") throw new HttpFailure(400, "malformed JSON body");
      if (req.method === "GET" && url.pathname === "/path") {
        return reply(200, { home: process.env.HOME ?? "/", state: "/", config: "/", worktree: "/", directory: process.cwd() });
      }
      if (req.method === "GET" && url.pathname === "/global/event") return this.openStream(req, res);
      if (!query.directory || directory === null || directory !== query.directory) {
        throw new HttpFailure(400, "directory query and x-opencode-directory header required and equal");
      }
      const [status, answer, text] = this.route(req.method ?? "GET", url.pathname, query, query.directory, body);
      return reply(status, answer, text);
    } catch (e) {
      if (e instanceof HttpFailure) return reply(e.status, { name: "BadRequest", data: { message: e.message } });
      return reply(500, { name: "UnknownError", data: { message: (e as Error).message } });
    }
  }

  private session(id: string, directory: string): Session {
    const s = this.sessions.get(id);
    if (!s || s.directory !== directory) throw new HttpFailure(404, `session not found: ${id}`);
    return s;
  }

  private newSession(directory: string, extra: Partial<Session> = {}): Session {
    const now = Date.now();
    const s: Session = { id: this.nextId("ses"), directory, title: "New session", time: { created: now, updated: now }, messages: [], status: "idle", ...extra };
    this.sessions.set(s.id, s);
    return s;
  }

  private info(s: Session): Obj {
    const out: Obj = { id: s.id, directory: s.directory };
    if (s.title !== undefined) out.title = s.title;
    if (s.time !== undefined) out.time = s.time;
    if (s.parentID) out.parentID = s.parentID;
    if (s.revert) out.revert = s.revert;
    return out;
  }

  private route(method: string, p: string, query: Record<string, string>, directory: string, body: Json): [number, Json?, string?] {
    const obj = (): Obj => {
      if (body === null) return {};
      if (!isObj(body)) throw new HttpFailure(400, "body must be an object");
      return body;
    };
    const noBody = () => {
      if (body !== null && !(isObj(body) && Object.keys(body).length === 0)) throw new HttpFailure(400, "no body expected");
    };
    let m: RegExpMatchArray | null;
    if (p === "/session" && method === "POST") {
      obj();
      return [200, this.info(this.newSession(directory))];
    }
    if (p === "/session" && method === "GET") {
      const list = [...this.sessions.values()].filter((s) => s.directory === directory);
      list.sort((a, b) => Number(b.time?.updated ?? 0) - Number(a.time?.updated ?? 0));
      return [200, list.map((s) => this.info(s))];
    }
    if (p === "/session/status" && method === "GET") {
      const out: Obj = {};
      for (const s of this.sessions.values()) if (s.directory === directory) out[s.id] = { type: s.status };
      return [200, out];
    }
    if (p === "/agent" && method === "GET") return [200, AGENTS];
    if (p === "/find/file" && method === "GET") {
      if (query.query === undefined) throw new HttpFailure(400, "query required");
      return [200, this.findFiles(directory, query.query)];
    }
    if ((m = p.match(/^\/permission\/([^/]+)\/reply$/)) && method === "POST") {
      const b = obj();
      if (!["once", "always", "reject"].includes(b.reply as string)) throw new HttpFailure(400, "reply must be once, always or reject");
      if ("message" in b && typeof b.message !== "string") throw new HttpFailure(400, "message must be text");
      return [200, this.answerRequest("permission", decodeURIComponent(m[1]), b)];
    }
    if ((m = p.match(/^\/question\/([^/]+)\/(reply|reject)$/)) && method === "POST") {
      const b = m[2] === "reply" ? obj() : (noBody(), {});
      if (m[2] === "reply") {
        const ok = Array.isArray(b.answers) && b.answers.every((a) => Array.isArray(a) && a.every((x) => typeof x === "string"));
        if (!ok) throw new HttpFailure(400, "answers must be a list of lists of text");
      }
      return [200, this.answerRequest("question", decodeURIComponent(m[1]), b)];
    }
    if (!(m = p.match(/^\/session\/([^/]+)(\/[a-z_]+)?$/))) throw new HttpFailure(404, `no route ${method} ${p}`);
    const s = this.session(decodeURIComponent(m[1]), directory);
    const action = m[2] ?? "";
    if (action === "" && method === "DELETE") {
      this.sessions.delete(s.id);
      return [200, true];
    }
    if (action === "" && method === "PATCH") {
      const b = obj();
      if (typeof b.title !== "string") throw new HttpFailure(400, "title required");
      s.title = b.title;
      return [200, this.info(s)];
    }
    if (action === "" && method === "GET") return [200, this.info(s)];
    if (action === "/message" && method === "GET") return [200, s.messages as unknown as Json];
    if (action === "/diff" && method === "GET") {
      if (!query.messageID) throw new HttpFailure(400, "messageID required");
      return [200, [{ file: "index.html", before: "", after: "<h1>Hi</h1>\n", additions: 1, deletions: 0 }]];
    }
    if (action === "/abort" && method === "POST") {
      noBody();
      return [200, true];
    }
    if (action === "/unrevert" && method === "POST") {
      noBody();
      delete s.revert;
      return [200, this.info(s)];
    }
    if (action === "/revert" && method === "POST") {
      const b = obj();
      if (typeof b.messageID !== "string") throw new HttpFailure(400, "messageID required");
      if (!s.messages.some((x) => x.info.id === b.messageID)) throw new HttpFailure(404, `message not found: ${b.messageID}`);
      s.revert = { messageID: b.messageID };
      return [200, this.info(s)];
    }
    if (action === "/fork" && method === "POST") {
      const b = obj();
      if ("messageID" in b && typeof b.messageID !== "string") throw new HttpFailure(400, "messageID must be text");
      const fork = this.newSession(directory, { title: `${s.title ?? ""} (fork)`, parentID: s.id });
      return [200, this.info(fork)];
    }
    if (action === "/prompt_async" && method === "POST") return this.prompt(s, obj());
    throw new HttpFailure(404, `no route ${method} ${p}`);
  }

  private prompt(s: Session, b: Obj): [number, Json?, string?] {
    const parts = b.parts;
    const ok =
      Array.isArray(parts) &&
      parts.length > 0 &&
      parts.every((x) => isObj(x) && x.type === "text" && typeof x.text === "string") &&
      (b.model === undefined || (isObj(b.model) && typeof b.model.providerID === "string" && typeof b.model.modelID === "string")) &&
      (b.agent === undefined || typeof b.agent === "string");
    if (!ok) throw new HttpFailure(400, "parts, model or agent malformed");
    const steps = this.scripts.get(s.directory);
    if (steps?.[0]?.refuse) return [steps[0].refuse.status, undefined, steps[0].refuse.body];
    const text = (parts as Obj[]).map((x) => x.text).join("");
    const model = isObj(b.model) ? String(b.model.modelID) : undefined;
    s.messages.push({ info: { id: this.nextId("msg"), sessionID: s.id, role: "user", time: { created: Date.now() } }, parts: [{ type: "text", text }] });
    if (s.time) s.time = { ...s.time, updated: Date.now() };
    setImmediate(() => void (steps ? this.play(s, steps) : this.answer(s, text, model)));
    return [204];
  }

  private answerRequest(kind: "permission" | "question", id: string, body: Obj): Json {
    const waiting = this.pending.get(id);
    if (!waiting || waiting.kind !== kind) throw new HttpFailure(404, `${kind} not found: ${id}`);
    this.pending.delete(id);
    waiting.answered(body);
    return true;
  }

  private findFiles(directory: string, q: string): string[] {
    const out: string[] = [];
    const needle = q.toLowerCase();
    const walk = (dir: string) => {
      let entries;
      try {
        entries = readdirSync(dir, { withFileTypes: true });
      } catch {
        return;
      }
      for (const e of entries) {
        if (out.length >= 100) return;
        if (SKIP.has(e.name)) continue;
        const full = path.join(dir, e.name);
        if (e.isDirectory()) walk(full);
        else if (e.name.toLowerCase().includes(needle)) out.push(path.relative(directory, full));
      }
    };
    walk(directory);
    return out.sort();
  }

  private admin(method: string, p: string, raw: string): Json {
    const body = raw ? JSON.parse(raw) : {};
    if (method === "GET" && p === "/__admin/requests") return this.requests as unknown as Json;
    if (method === "GET" && p === "/__admin/env") return { ...process.env } as Json;
    if (method !== "POST") throw new HttpFailure(405, "method not allowed");
    if (p === "/__admin/reset") {
      this.sessions.clear();
      this.scripts.clear();
      this.pending.clear();
      this.requests = [];
      return {};
    }
    if (p === "/__admin/script") {
      if (typeof body.directory !== "string" || !Array.isArray(body.steps)) throw new HttpFailure(400, "directory and steps required");
      this.scripts.set(body.directory, body.steps);
      return {};
    }
    if (p === "/__admin/session") {
      if (typeof body.directory !== "string") throw new HttpFailure(400, "directory required");
      const s = this.newSession(body.directory, { title: body.title, time: body.time, messages: body.messages ?? [] });
      if (body.id) {
        this.sessions.delete(s.id);
        s.id = body.id;
        this.sessions.set(s.id, s);
      }
      if (!("time" in body)) s.time = { created: Date.now(), updated: Date.now() };
      return this.info(s);
    }
    if (p === "/__admin/emit") {
      this.emit(typeof body.directory === "string" ? body.directory : null, body.payload);
      return {};
    }
    if (p === "/__admin/exit") {
      process.stderr.write(String(body.text ?? "") + "\n");
      setImmediate(() => process.exit(Number(body.code ?? 1)));
      return {};
    }
    throw new HttpFailure(404, "unknown admin call");
  }
}
