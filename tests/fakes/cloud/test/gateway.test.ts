import assert from "node:assert/strict";
import { test } from "node:test";
import { makePdf } from "../src/pdf.ts";
import { useFake } from "./support.ts";

const t = useFake();
const ORG = "22222222-2222-4222-8222-222222222222";

async function jwt() {
  return (await t.fake.svc("auth", "POST", "session", {})).access_token as string;
}

async function call(path: string, body: unknown, token?: string) {
  return fetch(`${t.base}/api/v1/openai-proxy/${ORG}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify(body),
  });
}

/** Splits an event stream into its data items, checking the framing. */
function sse(text: string): string[] {
  assert.ok(text.endsWith("\n\n"), "stream ends with a blank line");
  return text
    .slice(0, -2)
    .split("\n\n")
    .map((ev) => {
      assert.match(ev, /^data: /);
      return ev.slice(6);
    });
}

const chat = (extra: object = {}) => ({ model: "claude-4.5-sonnet", messages: [{ role: "user", content: "hi there" }], stream: true, ...extra });

test("a streamed answer with text and two tool calls in fragments", async () => {
  await t.fake.svc("gateway", "POST", "chat", {
    content: "Let me look.",
    split: 3,
    tool_calls: [
      { id: "call_a", name: "read_file", name_fragments: ["read", "_file"], arguments: { path: "a.txt" } },
      { id: "call_b", name: "list_dir", arguments: '{"path": "."}' },
    ],
  });
  const r = await call("/chat/completions", chat({ stream_options: { include_usage: true } }), await jwt());
  assert.equal(r.status, 200);
  assert.match(r.headers.get("content-type")!, /^text\/event-stream/);
  const items = sse(await r.text());
  assert.equal(items.at(-1), "[DONE]");
  const chunks = items.slice(0, -1).map((i) => JSON.parse(i));
  assert.ok(chunks.every((c) => c.object === "chat.completion.chunk" && c.model === "claude-4.5-sonnet"));
  assert.deepEqual(chunks[0].choices[0].delta, { role: "assistant", content: "", refusal: null });
  const usage = chunks.at(-1);
  assert.deepEqual(usage.choices, []);
  assert.equal(typeof usage.usage.prompt_tokens, "number");
  const deltas = chunks.slice(0, -1).map((c) => c.choices[0]);
  assert.equal(deltas.at(-1).finish_reason, "tool_calls");
  assert.ok(deltas.slice(0, -1).every((d) => d.finish_reason === null));
  const text = deltas.map((d) => d.delta.content ?? "").join("");
  assert.equal(text, "Let me look.");
  assert.ok(deltas.filter((d) => d.delta.content).length > 1, "text arrives in several chunks");
  const calls: Array<{ ids: string[]; name: string; args: string; frags: number }> = [];
  for (const d of deltas) {
    for (const f of d.delta.tool_calls ?? []) {
      const c = (calls[f.index] ??= { ids: [], name: "", args: "", frags: 0 });
      if (f.id) c.ids.push(f.id);
      c.name += f.function?.name ?? "";
      c.args += f.function?.arguments ?? "";
      c.frags++;
    }
  }
  assert.deepEqual(
    calls.map((c) => [c.ids, c.name, JSON.parse(c.args)]),
    [
      [["call_a"], "read_file", { path: "a.txt" }],
      [["call_b"], "list_dir", { path: "." }],
    ],
  );
  assert.ok(calls.every((c) => c.frags > 2), "arguments arrive in fragments");
});

test("stream variants: the default echo, scripted finish, raw events, no [DONE]", async () => {
  const token = await jwt();
  const cases: Array<[string, object | undefined, (items: string[]) => void]> = [
    ["default echo", undefined, (items) => {
      const text = items.slice(0, -1).map((i) => JSON.parse(i).choices[0]?.delta?.content ?? "").join("");
      assert.equal(text, "echo: hi there");
    }],
    ["length", { content: "cut", finish_reason: "length" }, (items) => assert.equal(JSON.parse(items.at(-2)!).choices[0].finish_reason, "length")],
    ["empty stream", { events: [] }, (items) => assert.deepEqual(items, ["[DONE]"])],
    ["raw events", { events: [{ choices: [{ index: 0, delta: { content: "x" } }] }, "not json"], done: false }, (items) => assert.deepEqual(items, ['{"choices":[{"index":0,"delta":{"content":"x"}}]}', "not json"])],
  ];
  for (const [name, reply, check] of cases) {
    if (reply) await t.fake.svc("gateway", "POST", "chat", reply);
    const r = await call("/chat/completions", chat(), token);
    assert.equal(r.status, 200, name);
    const text = await r.text();
    if (text === "") check([]);
    else check(sse(text));
  }
});

test("delays before stream items: one for all, or one per item", async () => {
  const token = await jwt();
  await t.fake.svc("gateway", "POST", "chat", { chunks: ["a", "b"], delay_ms: [0, 0, 150] });
  const started = Date.now();
  const r = await call("/chat/completions", chat(), token);
  const reader = r.body!.getReader();
  const decoder = new TextDecoder();
  let seen = "";
  let seenWithFirst = "";
  while (true) {
    const { value, done } = await reader.read();
    if (done) break;
    seen += decoder.decode(value);
    if (!seenWithFirst && seen.includes('"content":"a"')) seenWithFirst = seen;
  }
  // Lower bounds and order only: a loaded machine can make any read late, never early.
  assert.ok(Date.now() - started >= 140, "the third item waits its delay");
  assert.ok(!seenWithFirst.includes("[DONE]"), "the first items come before the delayed one");
  assert.equal(sse(seen).at(-1), "[DONE]");
});

test("errors, refusals and a stream that stalls or drops", async () => {
  const token = await jwt();
  await t.fake.svc("gateway", "POST", "chat", { replies: [{ status: 429, body: { error: { message: "slow down" } } }, { content: "abcdefgh", drop_after: 2 }, { content: "abc", stall_after: 1 }] });
  const e = await call("/chat/completions", chat(), token);
  assert.deepEqual([e.status, await e.json()], [429, { error: { message: "slow down" } }]);
  const dropped = await call("/chat/completions", chat(), token);
  await assert.rejects(dropped.text());
  const stalled = await call("/chat/completions", chat(), token);
  const reader = stalled.body!.getReader();
  const first = new TextDecoder().decode((await reader.read()).value);
  assert.match(first, /"role":"assistant"/);
  const rest = reader.read().then(() => "ended", () => "closed");
  await t.fake.release();
  assert.ok(["ended", "closed"].includes(await rest));
  assert.equal((await call("/chat/completions", chat())).status, 401);
  assert.equal((await call("/chat/completions", chat(), "bad.token.here")).status, 401);
  const r = await fetch(`${t.base}/openai-proxy/not-a-uuid/chat/completions`, { method: "POST", headers: { authorization: `Bearer ${token}` }, body: "{}" });
  assert.equal(r.status, 404);
});

test("a non-streamed answer", async () => {
  await t.fake.svc("gateway", "POST", "chat", { content: "whole", tool_calls: [{ id: "c1", name: "t", arguments: { a: 1 } }] });
  const r = await call("/chat/completions", chat({ stream: false }), await jwt());
  const body = await r.json();
  assert.equal(body.object, "chat.completion");
  assert.deepEqual(body.choices[0].message.tool_calls, [{ id: "c1", type: "function", function: { name: "t", arguments: '{"a":1}' } }]);
  assert.equal(body.choices[0].message.content, "whole");
  assert.equal(body.choices[0].finish_reason, "tool_calls");
});

test("a reply that names a text answers only a request that says it; others skip it", async () => {
  await t.fake.svc("gateway", "POST", "chat", { replies: [{ content: "for the marker", match: "marker-7" }, { content: "for anyone" }] });
  const ask = async (content: string) => {
    const r = await call("/chat/completions", { model: "m", messages: [{ role: "user", content }], stream: false }, await jwt());
    return (await r.json()).choices[0].message.content;
  };
  assert.equal(await ask("hello"), "for anyone");
  assert.equal(await ask("hello"), "echo: hello");
  assert.equal(await ask("the marker-7 call"), "for the marker");
});

test("embeddings: one deterministic vector per input, in order", async () => {
  const token = await jwt();
  const r = await call("/embeddings", { model: "text-embedding-3-large", input: ["a", "b", "a"] }, token);
  const body = await r.json();
  assert.deepEqual(body.data.map((d: any) => d.index), [0, 1, 2]);
  assert.equal(body.data[0].embedding.length, 8);
  assert.deepEqual(body.data[0].embedding, body.data[2].embedding);
  assert.notDeepEqual(body.data[0].embedding, body.data[1].embedding);
  await t.fake.svc("gateway", "POST", "embeddings", { data: [[1, 0]] });
  assert.deepEqual((await (await call("/embeddings", { model: "m", input: "x" }, token)).json()).data[0].embedding, [1, 0]);
  assert.equal((await call("/embeddings", { model: "m", input: [] }, token)).status, 400);
});

test("embeddings in word mode: texts sharing words are near, and scripted vectors still win", async () => {
  const token = await jwt();
  await t.fake.svc("gateway", "POST", "config", { embedding_mode: "words", embedding_dims: 64 });
  const r = await call("/embeddings", { model: "m", input: ["Lyon is my City", "my city lyon", "quantum chromodynamics", "..."] }, token);
  const [a, b, c, empty] = (await r.json()).data.map((d: any) => d.embedding as number[]) as number[][];
  const dot = (x: number[], y: number[]) => x.reduce((s, v, i) => s + v * y[i], 0);
  assert.ok(Math.abs(dot(a, a) - 1) < 1e-9);
  assert.ok(dot(a, b) > 0.8, "shared words");
  assert.ok(dot(a, c) < 0.5, "no shared word");
  assert.ok(empty.every((v) => v === 0), "a text without words is the zero vector");
  await t.fake.svc("gateway", "POST", "embeddings", { data: [[1, 0]] });
  assert.deepEqual((await (await call("/embeddings", { model: "m", input: "x" }, token)).json()).data[0].embedding, [1, 0]);
  await t.fake.svc("gateway", "POST", "config", { embedding_mode: "text", embedding_dims: 8 });
});

test("document upload and audio transcription take multipart files", async () => {
  const form = new FormData();
  form.set("file", new Blob([Buffer.from("%PDF-1.4 hello")], { type: "application/pdf" }), "a.pdf");
  form.set("org_uuid", ORG);
  form.set("language", "en");
  const r = await fetch(`${t.base}/api/v1/files/upload`, { method: "POST", headers: { authorization: `Bearer ${await jwt()}` }, body: form });
  assert.equal(r.status, 200);
  assert.equal((await r.json()).filename, "a.pdf");
  const state = await t.fake.svc("docs", "GET", "state");
  assert.deepEqual(state.uploads[0].fields, { org_uuid: ORG, language: "en" });
  assert.equal(state.uploads[0].file.bytes, 14);
  await t.fake.svc("gateway", "POST", "config", { transcription: "bonjour" });
  const audio = new FormData();
  // A WAV header and no samples: the service looks at what the file is, not at its name.
  const wav = Buffer.alloc(44);
  wav.write("RIFF", 0, "latin1");
  wav.write("WAVE", 8, "latin1");
  audio.set("file", new Blob([wav], { type: "audio/wav" }), "a.wav");
  audio.set("model", "whisper-1");
  const tr = await fetch(`${t.base}/api/v1/openai-proxy/${ORG}/audio/transcriptions`, { method: "POST", headers: { authorization: `Bearer ${await jwt()}` }, body: audio });
  assert.deepEqual(await tr.json(), { text: "bonjour" });
});

test("an uploaded document lands in the library's bucket, read through signed addresses", async () => {
  const token = await jwt();
  const { anon_key } = await t.fake.config();
  const upload = async (name: string, bytes: Buffer) => {
    const form = new FormData();
    form.set("file", new Blob([new Uint8Array(bytes)]), name);
    form.set("org_uuid", ORG);
    return (await (await fetch(`${t.base}/api/v1/files/upload`, { method: "POST", headers: { authorization: `Bearer ${token}` }, body: form })).json()).file_id as string;
  };
  const pdf = makePdf([["one"], ["two (2)"], ["three"]]);
  const pdfId = await upload("Price List.PDF", pdf);
  const docxId = await upload("notes.docx", Buffer.from("PK docx"));
  const [row] = await t.fake.sql("SELECT file_type, num_pages FROM app_docs2_files WHERE id = $1", [pdfId]);
  assert.deepEqual(row, { file_type: "pdf", num_pages: 3 });

  const h = { apikey: anon_key, authorization: `Bearer ${token}`, "content-type": "application/json" };
  const signed = await fetch(`${t.base}/storage/v1/object/sign/docs2_files`, {
    method: "POST",
    headers: h,
    body: JSON.stringify({ expiresIn: 1800, paths: [pdfId, `${docxId}.docx`, `${pdfId}.preview`] }),
  });
  const entries = (await signed.json()) as Array<{ path: string; signedURL: string | null }>;
  assert.deepEqual(entries.map((e) => [e.path, e.signedURL !== null]), [[pdfId, true], [`${docxId}.docx`, true], [`${pdfId}.preview`, false]]);
  const read = await fetch(`${t.base}/storage/v1${entries[0].signedURL}`);
  assert.deepEqual(Buffer.from(await read.arrayBuffer()), pdf);
  assert.match(pdf.toString("latin1"), /\(two \\\(2\\\)\) Tj/);
});

test("edge proxy: service tokens and relayed calls need a database JWT", async () => {
  const token = await jwt();
  const get = (p: string, h: Record<string, string> = { "x-supabase-token": token }) => fetch(`${t.base}/proxy${p}`, { headers: h });
  assert.deepEqual(await (await get("/azure/__token__")).json(), { token: "fake-azure-token-1", region: "westeurope" });
  assert.deepEqual(await (await get("/vercel/__token__")).json(), { token: "fake-vercel-token-1" });
  assert.deepEqual(await (await get("/twilio/p/q?x=1")).json(), { ok: true, service: "twilio", path: "/p/q", method: "GET" });
  assert.equal((await get("/vercel/__token__", {})).status, 401);
});

test("image parts: data URLs of PNG, JPEG, GIF or WebP are measured; others are refused", async () => {
  const token = await jwt();
  // A 3 × 2 PNG's header is all image-size reads.
  const png = Buffer.concat([
    Buffer.from("89504e470d0a1a0a0000000d49484452", "hex"),
    Buffer.from([0, 0, 0, 3, 0, 0, 0, 2, 8, 2, 0, 0, 0]),
  ]).toString("base64");
  const withImage = (url: string) => ({
    model: "gpt-4o",
    stream: false,
    messages: [
      {
        role: "user",
        content: [
          { type: "text", text: "describe" },
          { type: "image_url", image_url: { url, detail: "low" } },
        ],
      },
    ],
  });
  const ok = await call("/chat/completions", withImage(`data:image/png;base64,${png}`), token);
  assert.equal(ok.status, 200);
  const state = await t.fake.svc("gateway", "GET", "state");
  assert.deepEqual(state.images, [{ type: "png", width: 3, height: 2, detail: "low" }]);
  for (const url of ["https://example.com/a.png", `data:image/png;base64,${Buffer.from("not an image").toString("base64")}`]) {
    const bad = await call("/chat/completions", withImage(url), token);
    assert.equal(bad.status, 400);
    assert.equal((await bad.json()).error.code, "invalid_image_format");
  }
});
