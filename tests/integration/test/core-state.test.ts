// Start-up of the real backend over a damaged or older data folder: the failure file, and the
// schema of an older database brought up to date.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend, removeDataDir } from "../lib/backend.ts";

const TOKEN = "c".repeat(64);

function portOpen(port: number): Promise<boolean> {
  return new Promise((ok) => {
    const s = connect(port, "127.0.0.1");
    s.on("connect", () => (s.destroy(), ok(true)));
    s.on("error", () => ok(false));
  });
}

function sql(db: string, statement: string): string {
  return execFileSync("sqlite3", [db, statement], { encoding: "utf8" }).trim();
}

test("a directory in place of vexo.db: exit 1, no port, startup_error.txt; the next start serves", async () => {
  const dir = mkdtempSync(join(tmpdir(), "halvo-core-"));
  try {
    const data = join(dir, "data");
    mkdirSync(join(data, "vexo.db"), { recursive: true });
    const b = await Backend.start({ token: TOKEN, dataDir: dir, waitReady: false });
    const code = await b.wait(30000);
    assert.notEqual(code, 0);
    assert.equal(await portOpen(b.port), false);
    assert.ok(!b.output.includes("Backend listening"), b.output);
    const text = readFileSync(join(data, "startup_error.txt"), "utf8");
    assert.match(text, /^\w+: .+\n\nTrace \(critical start-up steps; the last one failed\):\n/);
    assert.match(text, /  init_db\n$/);

    rmSync(join(data, "vexo.db"), { recursive: true });
    const again = await Backend.start({ token: TOKEN, dataDir: dir });
    assert.equal(existsSync(join(data, "startup_error.txt")), false);
    assert.equal((await fetch(`${again.url}/`)).status, 200);
    assert.equal(await again.stop(), 143);
  } finally {
    removeDataDir(dir);
  }
});

test("an older database gains the new columns and keeps its rows; a second start changes nothing", async () => {
  const dir = mkdtempSync(join(tmpdir(), "halvo-core-"));
  try {
    const data = join(dir, "data");
    mkdirSync(data, { recursive: true });
    const db = join(data, "vexo.db");
    sql(
      db,
      "CREATE TABLE conversation (id TEXT NOT NULL PRIMARY KEY, title TEXT NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);" +
        "CREATE TABLE message (id TEXT NOT NULL PRIMARY KEY, conversation_id TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, timestamp DATETIME NOT NULL);" +
        "CREATE TABLE project (id INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL UNIQUE, directory_path TEXT NOT NULL, description TEXT NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL);" +
        "INSERT INTO message VALUES ('m1', 'c1', 'user', 'kept', '2026-01-01 00:00:00');" +
        "INSERT INTO project VALUES (1, 'p', '/tmp/p', 'd', '2026-01-01', '2026-01-01');",
    );
    const columns = () => ({
      message: sql(db, "SELECT group_concat(name) FROM pragma_table_info('message')"),
      project: sql(db, "SELECT group_concat(name) FROM pragma_table_info('project')"),
    });

    const b = await Backend.start({ token: TOKEN, dataDir: dir });
    await b.stop();
    const first = columns();
    assert.ok(first.message.split(",").includes("snapshot_hash"), first.message);
    assert.ok(first.project.split(",").includes("project_type"), first.project);
    assert.ok(first.project.split(",").includes("infra_metadata"), first.project);
    assert.equal(sql(db, "SELECT content FROM message WHERE id = 'm1'"), "kept");
    assert.equal(sql(db, "SELECT project_type || '|' || infra_metadata FROM project WHERE id = 1"), "|");
    const tables = sql(db, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)");

    const again = await Backend.start({ token: TOKEN, dataDir: dir });
    await again.stop();
    assert.deepEqual(columns(), first);
    assert.equal(sql(db, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"), tables);
    assert.ok(!again.output.includes("Migration failed"), again.output);
  } finally {
    removeDataDir(dir);
  }
});
