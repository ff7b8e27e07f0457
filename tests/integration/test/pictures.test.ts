// generate_picture against the fake cloud's image service (OPENAI_BASE_URL), and
// create_notification reaching every window, through POST /api/tools/run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { Backend } from "../lib/backend.ts";
import { openWindow } from "../lib/window.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "a9".repeat(32);
const KEY = "sk-test-images";
// The fake's picture (tests/fakes/cloud/src/images.ts).
const PNG = Buffer.from("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c631068f8f01f0004a40280f61b7ac20000000049454e44ae426082", "hex");
let cloud: FakeCloud;
let backend: Backend;
let keyless: Backend;

before(async () => {
  cloud = await FakeCloud.start();
  backend = await Backend.start({ token: TOKEN, env: { OPENAI_API_KEY: KEY, OPENAI_BASE_URL: `${cloud.baseUrl}/v1` } });
  keyless = await Backend.start({ token: TOKEN, env: { OPENAI_BASE_URL: `${cloud.baseUrl}/v1` } });
});
after(async () => {
  for (const b of [backend, keyless]) {
    await b?.stop();
    b?.cleanup();
  }
  await cloud?.stop();
});

async function run(b: Backend, tool: string, args: object): Promise<string> {
  const r = await fetch(`${b.url}/api/tools/run`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN, "Content-Type": "application/json" },
    body: JSON.stringify({ tool_name: tool, args }),
  });
  assert.equal(r.status, 200);
  return (await r.json()).result;
}

const images = () => join(backend.dataDir, "data", "media", "images");

test("a picture is generated, downloaded and saved under a name of its own", async () => {
  const prompt = "a lighthouse at dusk, ".repeat(12);  // over 200 characters once revised
  const first = await run(backend, "generate_picture", { prompt });
  const m = /^🖼️ Image generated and saved to `([^`]+)`\n\n\*\*Prompt used:\*\* (.*)\n\*\*Size:\*\* 1024x1024 \| \*\*Quality:\*\* standard$/s.exec(first);
  assert.ok(m, first);
  assert.match(m[1], new RegExp(`^${images()}/generated_\\d{8}_\\d{6}\\.png$`));
  assert.equal(m[2], `Revised: ${prompt}`.slice(0, 200));
  assert.deepEqual(readFileSync(m[1]), PNG);

  // Two in the same second: the second never overwrites the first.
  const [a, b] = await Promise.all([
    run(backend, "generate_picture", { prompt: "a", size: "1792x1024", quality: "hd" }),
    run(backend, "generate_picture", { prompt: "b", size: "1792x1024", quality: "hd" }),
  ]);
  for (const r of [a, b]) assert.ok(r.endsWith("**Size:** 1792x1024 | **Quality:** hd"), r);
  const names = readdirSync(images()).sort();
  assert.equal(names.length, 3, String(names));
  for (const n of names) {
    assert.match(n, /^generated_\d{8}_\d{6}(_\d+)?\.png$/);
    assert.deepEqual(readFileSync(join(images(), n)), PNG);
  }
  // Pictures of one second share the stamp: the later ones carry _1, _2.
  const stamps = names.map((n) => n.slice(0, 25));
  const sameSecond = stamps.filter((s, i) => stamps.indexOf(s) !== i).length;
  assert.equal(names.filter((n) => /_\d+\.png$/.test(n.slice(25))).length, sameSecond, String(names));
});

test("the service's refusals and empty answers, and no key", async () => {
  assert.equal(await run(keyless, "generate_picture", { prompt: "x" }), "❌ OpenAI API key not configured. Add it in Settings > API Keys.");
  assert.equal(await run(backend, "generate_picture", {}), "Error: No prompt provided");
  await cloud.script({ method: "POST", path: "/v1/images/generations", body: { created: 1, data: [] } });
  assert.equal(await run(backend, "generate_picture", { prompt: "x" }), "❌ Image generation returned no data.");
  await cloud.script({ method: "POST", path: "/v1/images/generations", body: { created: 1, data: [{ revised_prompt: "y" }] } });
  assert.equal(await run(backend, "generate_picture", { prompt: "x" }), "❌ Image generation returned no URL.");
  await cloud.script({ method: "POST", path: "/v1/images/generations", status: 401, body: { error: { message: `Incorrect API key provided: ${KEY}.`, type: "invalid_request_error", code: "invalid_api_key" } } });
  const refused = await run(backend, "generate_picture", { prompt: "x" });
  assert.equal(refused, "❌ Image generation failed: HTTP 401: Incorrect API key provided: ***.");
  await cloud.script({ method: "POST", path: "/v1/images/generations", body: { created: 1, data: [{ url: `${cloud.baseUrl}/v1/images/missing` }] } });
  assert.match(await run(backend, "generate_picture", { prompt: "x" }), /^❌ Image generation failed: image download answered HTTP 404$/);
  assert.ok(!backend.output.includes(KEY), "the key reached the log");
});

test("a notification reaches every window", async () => {
  const w1 = await openWindow(backend.port, TOKEN);
  const w2 = await openWindow(backend.port, TOKEN);
  try {
    assert.equal(await run(backend, "create_notification", { title: "T", message: "M", type: "urgent" }), "✅ Notification sent: [info] T — M");
    for (const w of [w1, w2]) {
      let m = await w.next();
      while (m.type !== "notification") m = await w.next();
      assert.deepEqual(m, { type: "notification", title: "T", message: "M", level: "info" });
    }
    assert.equal(await run(backend, "create_notification", { title: "T" }), "Error: title and message are required");
    assert.equal(await run(backend, "create_notification", { title: "T", message: "M", type: "warning" }), "✅ Notification sent: [warning] T — M");
  } finally {
    w1.ws.close();
    w2.ws.close();
  }
});
