// The fake's frame: every service listens on its own port, logs what it gets, and the admin API
// answers; each service's own behaviour is checked in its own test file.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { FakeHosting, type ServiceName } from "../client.ts";

let fake: FakeHosting;
before(async () => {
  fake = await FakeHosting.start();
});
after(async () => fake?.stop());

test("one listener per service, each request logged under its service, reset empties the log", async () => {
  const names: ServiceName[] = ["github", "git", "vercel", "neon"];
  const ports = new Set(names.map((n) => fake.ports[n]));
  assert.equal(ports.size, names.length);
  for (const n of names) await fetch(`${fake.url(n)}/probe-${n}`).then((r) => r.arrayBuffer());
  const log = await fake.requests();
  assert.deepEqual(
    names.map((n) => log.find((l) => l.service === n)?.path),
    names.map((n) => `/probe-${n}`),
  );
  assert.equal((await fake.requests("vercel")).length, 1);
  await fake.reset();
  assert.deepEqual(await fake.requests(), []);
  await assert.rejects(fake.admin("nothing/here", {}), /404/);
});
