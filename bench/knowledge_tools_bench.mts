// The backend's own cost of four cloud tools through POST /api/tools/run, signed in against the
// fake cloud: remember_human (add), read_memory (my_human), contacts_search (by name, over 200
// contacts) and halvo_docs_read (200 pages of 3,000 characters). The reference is a plain Node
// client making the very requests the tool made (read from the fake's log: method, address,
// headers, body), one after another, to the same fake. Per tool, medians of RUNS calls
// interleaved with the reference's, and the backend's CPU per call (utime+stime over the calls).
// Goals: within 1.2x of the reference's wall time, and under 2 ms of backend CPU per call
// (10 ms for the 600,000-character read).
//   HALVO_BUILD_DIR=build/release bash bench/knowledge_tools_bench.sh
import { SIGNED_IN_USER, startSignedIn } from "../tests/integration/lib/signed_in.ts";
import type { LogEntry } from "../tests/fakes/cloud/client.ts";
import { TICK, cpuTicks, toolRunner } from "./harness.ts";

const TOKEN = "c4".repeat(32);
const RUNS = Number(process.env.KNOWLEDGE_BENCH_RUNS ?? 60);
/** KNOWLEDGE_BENCH_ONLY=<tool> runs that tool's case alone (for a profile of it). */
const ONLY = process.env.KNOWLEDGE_BENCH_ONLY;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const { cloud, backend } = await startSignedIn(TOKEN);
try {
  const [account] = await cloud.sql<{ id: string }>("SELECT id FROM accounts WHERE slug = 'ada'");
  const org = account.id;
  const file = (await cloud.insert("app_docs2_files", { org_uuid: org, user_id: SIGNED_IN_USER, title: "Report", filename: "report.pdf" }))[0].id;
  const page = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ".repeat(53).slice(0, 3000);
  await cloud.insert(
    "app_docs2_pages",
    Array.from({ length: 200 }, (_, i) => ({ file_id: file, page_num: i + 1, content: page })),
  );
  await cloud.insert(
    "app_mail_contact",
    Array.from({ length: 200 }, (_, i) => ({ org_uuid: org, user_id: SIGNED_IN_USER, name: `Contact ${i} Brivane`, first_name: `Contact${i}`, last_name: "Brivane", email: `c${i}@ex.test` })),
  );

  const run = toolRunner(backend, TOKEN);

  // The requests one call of the tool makes, as the fake logged them.
  const lastSeq = async () => (await cloud.requests()).reduce((m, e) => Math.max(m, e.seq), 0);
  async function requestsOf(tool: string, args: object): Promise<{ result: string; made: LogEntry[] }> {
    const since = await lastSeq();
    const result = await run(tool, args);
    return { result, made: await cloud.requests({ since }) };
  }
  const base = new URL(cloud.baseUrl);
  const replay = async (made: LogEntry[]) => {
    for (const e of made) {
      const headers: Record<string, string> = {};
      for (const [k, v] of Object.entries(e.headers)) {
        if (v === undefined || ["host", "content-length", "connection", "transfer-encoding"].includes(k)) continue;
        headers[k] = Array.isArray(v) ? v.join(", ") : v;
      }
      const url = `${base.origin}${e.path}${e.raw_query ? `?${e.raw_query}` : ""}`;
      const r = await fetch(url, { method: e.method, headers, body: ["GET", "HEAD"].includes(e.method) ? undefined : e.body });
      await r.arrayBuffer();
    }
  };

  const cases: { tool: string; args: object; cpuGoalMs: number }[] = [
    { tool: "remember_human", args: { action: "add", fact: "Likes long walks by the Rhône" }, cpuGoalMs: 2 },
    { tool: "read_memory", args: { category: "my_human" }, cpuGoalMs: 2 },
    { tool: "contacts_search", args: { name: "Contact 17" }, cpuGoalMs: 2 },
    { tool: "halvo_docs_read", args: { file_id: file }, cpuGoalMs: 10 },
  ];
  for (const c of cases.filter((x) => !ONLY || x.tool === ONLY)) {
    const { result, made } = await requestsOf(c.tool, c.args);
    if (made.length === 0) throw new Error(`${c.tool} made no cloud request: ${result.slice(0, 200)}`);
    const ours: number[] = [];
    const reference: number[] = [];
    let cpu = 0;
    for (let i = 0; i < RUNS; i++) {
      const t0 = performance.now();
      await replay(made);
      reference.push(performance.now() - t0);
      const c0 = cpuTicks(backend.proc.pid!);
      const t1 = performance.now();
      await run(c.tool, c.args);
      ours.push(performance.now() - t1);
      cpu += cpuTicks(backend.proc.pid!) - c0;
    }
    const o = median(ours);
    const r = median(reference);
    const cpuMs = ((cpu / TICK) * 1000) / RUNS;
    const met = o <= 1.2 * r && cpuMs < c.cpuGoalMs;
    console.log(
      `${c.tool} (${made.length} cloud request(s), ${result.length} characters): ${o.toFixed(2)} ms, reference ${r.toFixed(2)} ms, ` +
        `ratio ${(o / r).toFixed(2)} (goal <= 1.2); backend CPU ${cpuMs.toFixed(2)} ms per call (goal < ${c.cpuGoalMs}): ${met ? "met" : "MISSED"}`,
    );
  }
} finally {
  await backend.stop();
  backend.cleanup();
  await cloud.stop();
}
