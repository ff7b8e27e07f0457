// The language servers through the real backend: typescript-language-server and pyright from
// tests/lsp-servers, reached by the four tools, the file tools' diagnostics and the
// applications routes; which server serves which file, and what is said when none can.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, readFileSync, readdirSync, readlinkSync, symlinkSync } from "node:fs";
import { join, resolve } from "node:path";
import { Backend, ROOT } from "../lib/backend.ts";
import { apiRequest } from "../lib/api.ts";

const TOKEN = "a9".repeat(32);
const SERVERS = resolve(ROOT, "tests/lsp-servers/node_modules/.bin");
// Only the test packages' servers and the system's programs (node among them): no server a
// developer installed by hand (rust-analyzer under ~/.cargo, a global npm) is on this path.
const WITH_SERVERS = `${SERVERS}:/usr/bin:/bin`;
const WITHOUT_SERVERS = "/usr/bin:/bin";

const A_TS = 'const x: number = "a";\nexport function f(a: string) { return a.lenght; }\n';
const A_FIXED = "export const x: number = 1;\nexport function f(a: string) { return a.length; }\n";

let backend: Backend;
let apps: string;

function write(path: string, text: string) {
  mkdirSync(resolve(path, ".."), { recursive: true });
  writeFileSync(path, text);
}

function tsApp(root: string) {
  write(join(root, "package.json"), '{"name":"tsapp","private":true}\n');
  write(join(root, "tsconfig.json"), '{"compilerOptions":{"strict":true,"noUnusedLocals":false},"include":["src"]}\n');
  write(join(root, "src/a.ts"), A_TS);
}

async function start(path: string): Promise<Backend> {
  // A cold typescript server took 11 s to its first list on a loaded machine: the waits for a
  // fresh list are raised, so that the checks wait on the server and not on the clock.
  const b = await Backend.start({ token: TOKEN, env: { PATH: path, HALVO_LSP_WAIT_SCALE: "12" } });
  mkdirSync(join(b.dataDir, "data", "workspace", "applications"), { recursive: true });
  return b;
}

before(async () => {
  backend = await start(WITH_SERVERS);
  apps = join(backend.dataDir, "data", "workspace", "applications");
  tsApp(join(apps, "tsapp"));
  write(join(apps, "tsapp-old", "src", "a.ts"), A_TS);
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
});

const call = (b: Backend, method: string, path: string, body?: unknown) => apiRequest(b, TOKEN, method, path, body);

async function tool(b: Backend, tool_name: string, args: object): Promise<string> {
  const r = await call(b, "POST", "/api/tools/run", { tool_name, args });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.result;
}

// The processes started in a folder below `dir` (the servers start in their project's root).
function processesUnder(dir: string): number[] {
  const out: number[] = [];
  for (const e of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${e}/cwd`).startsWith(dir)) out.push(Number(e));
    } catch {
      /* gone, or not ours to read */
    }
  }
  return out;
}

test("diagnostics of a TypeScript file from a cold server, then after writes", async () => {
  const file = join(apps, "tsapp", "src", "a.ts");
  // The server publishes its suggestions after its errors, apart from them when it is slow: on a
  // loaded machine the answer may come with the errors alone.
  const errors =
    "  L1 ERROR [typescript]: Type 'string' is not assignable to type 'number'.\n" +
    "  L2 ERROR [typescript]: Property 'lenght' does not exist on type 'string'. Did you mean 'length'?";
  const first = await tool(backend, "lsp_diagnostics", { path: file });
  assert.ok(
    first === `Diagnostics for a.ts (3 issues):\n${errors}\n  L1 HINT [typescript]: 'x' is declared but its value is never read.` ||
      first === `Diagnostics for a.ts (2 issues):\n${errors}`,
    first,
  );
  const again = await tool(backend, "write_file", { path: file, content: A_TS });
  assert.ok(
    again.endsWith(
      "\n\n⚠️ 2 issue(s) detected:\n" +
        "  L1: Type 'string' is not assignable to type 'number'.\n" +
        "  L2: Property 'lenght' does not exist on type 'string'. Did you mean 'length'?",
    ),
    again,
  );
  const fixed = await tool(backend, "write_file", { path: file, content: A_FIXED });
  assert.ok(fixed.startsWith("Successfully wrote"), fixed);
  assert.ok(!fixed.includes("⚠️"), fixed);
  const edited = await tool(backend, "edit_file", { path: file, old_text: "a.length", new_text: "a.lenght" });
  assert.ok(edited.includes("\n\n⚠️ 1 issue(s) detected:\n  L2: Property 'lenght'"), edited);
  writeFileSync(file, A_TS);

  // Hover and definition against the same server.
  const hover = await tool(backend, "lsp_hover", { path: file, line: 1, character: 16 });
  assert.match(hover, /function f\(a: string\)/);
  const def = await tool(backend, "lsp_definition", { path: file, line: 1, character: 38 });
  assert.equal(def, `Definition locations:\n  ${file}:2`);
  const refs = await tool(backend, "lsp_references", { path: file, line: 1, character: 18 });
  assert.equal(refs, `References (2 found):\n  ${file}:2\n  ${file}:2`);
});

test("the application routes answer the route form and refuse paths outside the application", async () => {
  const r = await call(backend, "GET", "/api/applications/tsapp/lsp/diagnostics?path=src/a.ts");
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.diagnostics[0], {
    line: 0,
    character: 6,
    end_line: 0,
    end_character: 7,
    severity: 1,
    message: "Type 'string' is not assignable to type 'number'.",
    source: "typescript",
  });
  const cases: Array<[string, number, unknown]> = [
    ["/api/applications/tsapp/lsp/diagnostics?path=../x.ts", 403, { detail: "Path traversal not allowed" }],
    ["/api/applications/tsapp/lsp/diagnostics?path=../tsapp-old/src/a.ts", 403, { detail: "Path traversal not allowed" }],
    ["/api/applications/tsapp/lsp/diagnostics?path=src/missing.ts", 200, { diagnostics: [] }],
    ["/api/applications/nope/lsp/diagnostics?path=a.ts", 404, { detail: "Project not found: nope" }],
    ["/api/applications/../lsp/diagnostics?path=a.ts", 404, undefined],
  ];
  for (const [path, status, body] of cases) {
    const got = await call(backend, "GET", path);
    assert.equal(got.status, status, path);
    if (body !== undefined) assert.deepEqual(got.json, body, path);
  }
  assert.equal((await call(backend, "GET", "/api/applications/tsapp/lsp/diagnostics")).status, 422);

  // The editor's text, not the file's: the fixed text has no diagnostics, the file is unchanged.
  const notified = await call(backend, "POST", "/api/applications/tsapp/lsp/notify", { path: "src/a.ts", content: A_FIXED });
  assert.equal(notified.status, 200);
  assert.deepEqual(notified.json, { diagnostics: [] });
  assert.equal(readFileSync(join(apps, "tsapp", "src", "a.ts"), "utf8"), A_TS);
  const outside = await call(backend, "POST", "/api/applications/tsapp/lsp/notify", { path: "../tsapp-old/src/a.ts", content: "" });
  assert.equal(outside.status, 403);
  assert.equal((await call(backend, "POST", "/api/applications/tsapp/lsp/notify", { path: "src/a.ts" })).status, 422);
});

test("pyright reports a Python file's errors", async () => {
  const root = join(apps, "pyapp");
  write(join(root, "requirements.txt"), "");
  write(join(root, "b.py"), 'import os\nx: int = "a"\nprint(os.nope)\n');
  const text = await tool(backend, "lsp_diagnostics", { path: join(root, "b.py") });
  assert.ok(
    text.startsWith(`Diagnostics for b.py (2 issues):\n  L2 ERROR [Pyright]: Type "Literal['a']" is not assignable to declared type "int"`),
    text,
  );
  assert.ok(text.includes(`\n  L3 ERROR [Pyright]: "nope" is not a known attribute of module "os"`), text);
});

test("the server chosen for a file, and the reasons when there is none", async () => {
  write(join(apps, "notes", "a.txt"), "text\n");
  write(join(apps, "rs", "Cargo.toml"), "[package]\nname = \"rs\"\n");
  write(join(apps, "rs", "src", "main.rs"), "fn main() {}\n");
  assert.equal(
    await tool(backend, "lsp_hover", { path: join(apps, "notes", "a.txt"), line: 0, character: 0 }),
    "LSP hover unavailable: no LSP server configured for .txt files",
  );
  assert.equal(
    await tool(backend, "lsp_hover", { path: join(apps, "rs", "src", "main.rs"), line: 0, character: 0 }),
    "LSP hover unavailable: binary not found: rust-analyzer. Install with: rustup component add rust-analyzer",
  );
  write(join(apps, "tsapp", "src", "upper.TS"), "const y = 1;\n");
  assert.equal(
    await tool(backend, "lsp_definition", { path: join(apps, "tsapp", "src", "upper.TS"), line: 0, character: 6 }),
    "LSP definition unavailable: no LSP server configured for .TS files",
  );
  assert.equal(await tool(backend, "lsp_diagnostics", { path: "" }), "Error: No path provided");

  // A second file of the project shares its server; a nested package gets one of its own.
  write(join(apps, "tsapp", "src", "b.ts"), "export const b: string = 1;\n");
  tsApp(join(apps, "tsapp", "packages", "inner"));
  assert.match(await tool(backend, "lsp_diagnostics", { path: join(apps, "tsapp", "src", "b.ts") }), /^Diagnostics for b\.ts/);
  assert.match(
    await tool(backend, "lsp_diagnostics", { path: join(apps, "tsapp", "packages", "inner", "src", "a.ts") }),
    // Two errors, and the suggestion unless the server publishes it after the answer (see above).
    /^Diagnostics for a\.ts \([23] issues\)/,
  );
  const spawned = backend.output.split("\n").filter((l) => l.includes("LSP [typescript] spawned for "));
  assert.deepEqual(
    spawned.map((l) => l.slice(l.indexOf("spawned for ") + 12)).sort(),
    [`${join(apps, "tsapp")} (global)`, `${join(apps, "tsapp", "packages", "inner")} (global)`],
  );
});

test("without the server on the path: the project's own copy, else the install hint, and nothing left at shutdown", async () => {
  const b = await start(WITHOUT_SERVERS);
  const root = join(b.dataDir, "data", "workspace", "applications");
  try {
    tsApp(join(root, "own"));
    mkdirSync(join(root, "own", "node_modules", ".bin"), { recursive: true });
    symlinkSync(join(SERVERS, "typescript-language-server"), join(root, "own", "node_modules", ".bin", "typescript-language-server"));
    assert.match(await tool(b, "lsp_diagnostics", { path: join(root, "own", "src", "a.ts") }), /^Diagnostics for a\.ts \([23] issues\)/);
    assert.ok(await b.waitForOutput(`LSP [typescript] spawned for ${join(root, "own")} (project)`));

    tsApp(join(root, "bare"));
    const hint =
      "LSP hover unavailable: binary not found: typescript-language-server. Install with: npm install -g typescript-language-server typescript";
    for (let i = 0; i < 2; i++) {
      assert.equal(await tool(b, "lsp_hover", { path: join(root, "bare", "src", "a.ts"), line: 0, character: 6 }), hint);
    }
    assert.equal(await tool(b, "write_file", { path: join(root, "bare", "src", "a.ts"), content: A_TS }).then((t) => t.includes("⚠️")), false);

    assert.ok(processesUnder(b.dataDir).length > 0);
  } finally {
    await b.stop();
  }
  assert.ok(await b.waitForOutput("LSP: all servers shut down"), b.output.slice(-3000));
  // What the servers started (the TypeScript server's own tsserver) may end a moment after them.
  for (let i = 0; i < 200 && processesUnder(b.dataDir).length > 0; i++) await new Promise((ok) => setTimeout(ok, 50));
  assert.deepEqual(processesUnder(b.dataDir), []);
  b.cleanup();
});
