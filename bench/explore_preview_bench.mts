// The workspace file browser and the preview proxy against their floors, in the same run:
// GET /explore/browse/workspace of a folder of 10,000 files against `ls -la` and
// `find -maxdepth 1 -printf` of it; a 100 KB HTML page and a 2 MB script fetched through the
// preview origin against fetching them from the static server directly.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { Backend } from "../tests/integration/lib/backend.ts";

const TOKEN = "b7".repeat(32);
const FILES = 10_000;
const BROWSE_ROUNDS = 15;
const PAGE_ROUNDS = 300;
const SCRIPT_ROUNDS = 30;

const median = (xs: number[]) => quantile(xs, 0.5);
function quantile(xs: number[], q: number): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}
const ms = (t0: bigint) => Number(process.hrtime.bigint() - t0) / 1e6;

const backend = await Backend.start({ token: TOKEN });
let failed = false;
try {
  // ---- Browse
  const big = join(backend.dataDir, "data", "workspace", "big");
  mkdirSync(big, { recursive: true });
  for (let i = 0; i < FILES; i++) writeFileSync(join(big, `file-${i}.txt`), "x".repeat(i % 100));
  // The listing's bytes, as ls writes its lines to /dev/null: the harness's JSON parse is not
  // the backend's work (the first answer is checked whole).
  const browse = async (check = false) => {
    const t0 = process.hrtime.bigint();
    const r = await fetch(`${backend.url}/explore/browse/workspace?path=big`, { headers: { "X-Halvo-Zadaz-Token": TOKEN } });
    const text = await r.text();
    const took = ms(t0);
    if (r.status !== 200) throw new Error(`browse answered ${r.status}`);
    if (check && (JSON.parse(text) as { entries: unknown[] }).entries.length !== FILES) throw new Error("entries missing");
    return took;
  };
  const run = (cmd: string, args: string[]) => {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(cmd, args, { stdio: ["ignore", "ignore", "inherit"] });
    if (r.status !== 0) throw new Error(`${cmd} failed`);
    return ms(t0);
  };
  await browse(true); // warm the page cache and the connection
  const ours: number[] = [], ls: number[] = [], find: number[] = [];
  for (let i = 0; i < BROWSE_ROUNDS; i++) {
    ours.push(await browse());
    ls.push(run("ls", ["-la", big]));
    find.push(run("find", [big, "-maxdepth", "1", "-printf", "%f %s %T@ %y\n"]));
  }
  const ratio = median(ours) / median(ls);
  console.log(`browse of ${FILES} files: ours ${median(ours).toFixed(1)} ms, ls -la ${median(ls).toFixed(1)} ms, ` +
    `find -printf ${median(find).toFixed(1)} ms (medians of ${BROWSE_ROUNDS}); ours / ls ${ratio.toFixed(2)} (goal <= 1.5)`);

  // ---- Preview
  const page = `<!doctype html><html><head><title>p</title></head><body>` +
    Array.from({ length: 1600 }, (_, i) => `<p><a href="/item/${i}">item ${i}</a> <img src="img/${i}.png"></p>`).join("\n") +
    "</body></html>";
  const html = page + " ".repeat(Math.max(0, 100_000 - page.length));
  const script = Buffer.alloc(2 << 20, "a");
  const site = createServer((req, res) => {
    if (req.url === "/page") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(html);
    } else {
      res.writeHead(200, { "Content-Type": "text/javascript" });
      res.end(script);
    }
  });
  await new Promise<void>((ok) => site.listen(0, "127.0.0.1", ok));
  const port = (site.address() as { port: number }).port;
  const direct = `http://127.0.0.1:${port}`;
  const proxied = `${backend.previewUrl}/api/preview/http%3A%2F%2F127.0.0.1%3A${port}`;
  const timed = async (url: string, want: number) => {
    const t0 = process.hrtime.bigint();
    const body = await (await fetch(url)).arrayBuffer();
    if (body.byteLength < want) throw new Error(`${url}: ${body.byteLength} bytes`);
    return ms(t0);
  };
  for (let i = 0; i < 20; i++) {
    await timed(`${direct}/page`, html.length);
    await timed(`${proxied}/page`, html.length);
  }
  const pd: number[] = [], pp: number[] = [];
  for (let i = 0; i < PAGE_ROUNDS; i++) {
    pd.push(await timed(`${direct}/page`, html.length));
    pp.push(await timed(`${proxied}/page`, html.length));
  }
  const sd: number[] = [], sp: number[] = [];
  for (let i = 0; i < SCRIPT_ROUNDS; i++) {
    sd.push(await timed(`${direct}/app.js`, script.length));
    sp.push(await timed(`${proxied}/app.js`, script.length));
  }
  site.close();
  const added50 = median(pp) - median(pd), added99 = quantile(pp, 0.99) - quantile(pd, 0.99);
  console.log(`100 KB page: direct p50 ${median(pd).toFixed(2)} / p99 ${quantile(pd, 0.99).toFixed(2)} ms, ` +
    `proxied p50 ${median(pp).toFixed(2)} / p99 ${quantile(pp, 0.99).toFixed(2)} ms; added p50 ${added50.toFixed(2)} ms ` +
    `(goal < 1), p99 ${added99.toFixed(2)} ms (goal < 3)`);
  const mbps = (t: number) => (script.length / 1e6) / (t / 1000);
  const through = mbps(median(sp)) / mbps(median(sd));
  console.log(`2 MB script: direct ${mbps(median(sd)).toFixed(0)} MB/s, proxied ${mbps(median(sp)).toFixed(0)} MB/s ` +
    `(medians of ${SCRIPT_ROUNDS}); proxied / direct ${through.toFixed(2)} (goal >= 0.5)`);
} catch (e) {
  console.error(e);
  failed = true;
} finally {
  await backend.stop();
  backend.cleanup();
}
process.exit(failed ? 1 : 0);
