// The Neon tools through the real backend, signed in without a key of its own: the console API
// of tests/fakes/hosting takes the edge proxy's token, and the SQL endpoint answers over HTTPS
// signed by the fake's test CA, which the backend trusts through SSL_CERT_FILE. Neither the
// token nor a database password reaches the backend's output.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { apiRequest, stopAll } from "../lib/api.ts";
import type { Backend } from "../lib/backend.ts";
import { startSignedIn } from "../lib/signed_in.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";
import { FakeHosting } from "../../fakes/hosting/client.ts";

const TOKEN = "4e".repeat(32);
const EDGE_TOKEN = "neon-token-from-the-edge";

let hosting: FakeHosting;
let cloud: FakeCloud;
let backend: Backend;

const run = async (tool_name: string, args: object = {}) => {
  const r = await apiRequest(backend, TOKEN, "POST", "/api/tools/run", { tool_name, args });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.result as string;
};

before(async () => {
  hosting = await FakeHosting.start();
  await hosting.admin("neon/config", { tokens: [EDGE_TOKEN] });
  const ca = await hosting.admin<{ path: string }>("neonsql/ca");
  await hosting.admin("neonsql/ready");
  ({ cloud, backend } = await startSignedIn(TOKEN, {
    NEON_API_URL: `${hosting.url("neon")}/api/v2`,
    SSL_CERT_FILE: ca.path,
  }));
  await cloud.admin("POST", "edge/config", { tokens: { neon: EDGE_TOKEN } });
});
after(async () => {
  await stopAll([backend], cloud);
  await hosting?.stop();
});

test("the assistant creates a database with the proxy's token, queries it over checked TLS and drops it", async () => {
  const made = await run("neon_create_project", { project_name: "notes-db" });
  const id = /\*\*ID\*\*: `([^`]+)`/.exec(made)![1];
  const uri = /\*\*Connection URI\*\*: `([^`]+)`/.exec(made)![1];
  assert.match(uri, new RegExp(`@127\\.0\\.0\\.1:${hosting.ports.neonsql}/neondb\\?sslmode=require$`));

  assert.equal(await run("neon_get_connection_uri", { project_id: id }), `**Connection URI** for \`${id}\`:\n\`${uri}\``);
  assert.equal(await run("neon_run_sql", { connection_uri: uri, sql: "CREATE TABLE notes (id int, body text)" }),
    "✅ `CREATE` — 0 row(s) affected.");
  assert.equal(await run("neon_run_sql", { connection_uri: uri, sql: "INSERT INTO notes VALUES (1, $1)", params: ["hi"] }),
    "✅ `INSERT` — 1 row(s) affected.");
  assert.equal(await run("neon_run_sql", { connection_uri: uri, sql: "SELECT * FROM notes" }),
    "**SELECT** — 1 row(s):\n\n| id | body |\n| --- | --- |\n| 1 | hi |");
  assert.match(await run("neon_list_projects"), new RegExp(`- \\*\\*notes-db\\*\\* \\(\`${id}\`\\)`));
  assert.equal(await run("neon_delete_project", { project_id: id }), `✅ Neon project \`${id}\` deleted.`);

  const console = await hosting.requests("neon");
  assert.ok(console.length >= 5);
  for (const r of console) assert.equal(r.headers.authorization, `Bearer ${EDGE_TOKEN}`);
  const password = decodeURIComponent(new URL(uri).password);
  assert.ok(!backend.output.includes(EDGE_TOKEN), "the token stays out of the output");
  assert.ok(!backend.output.includes(password), "the database password stays out of the output");
});
