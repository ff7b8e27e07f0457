// The artifacts' dev-server check through the real backend: the backend's own address is
// alive, an address without a port names no dev server, and the route is behind the token.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Backend } from "../lib/backend.ts";

const TOKEN = "a7".repeat(32);
let backend: Backend;

before(async () => {
  backend = await Backend.start({ token: TOKEN });
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
});

async function ensure(url: string, token = TOKEN) {
  return fetch(`${backend.url}/api/artifacts/ensure`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": token, "Content-Type": "application/json" },
    body: JSON.stringify({ url }),
  });
}

test("the backend's own document address is running and an address without a port is not found", async () => {
  const own = `http://localhost:${backend.port}/api/documents/preview/a.pdf?v=2`;
  const cases: Array<[string, string]> = [
    [own, "running"],
    ["http://localhost/", "not_found"],
  ];
  for (const [url, status] of cases) {
    const r = await ensure(url);
    assert.equal(r.status, 200);
    assert.deepEqual(await r.json(), { url, status });
  }
  assert.equal((await ensure(own, "b8".repeat(32))).status, 401);
});
