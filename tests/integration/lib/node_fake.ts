// Starts one of the Node fakes of tests/fakes (`node server.mjs --port 0`, which prints
// <VAR>=<port>) and gives its process and base address.
import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";

export async function startNodeFake(folder: string, portVar: string): Promise<{ proc: ChildProcess; base: string }> {
  const proc = spawn("node", ["server.mjs", "--port", "0"], { cwd: join(import.meta.dirname, "../../fakes", folder), stdio: ["ignore", "pipe", "inherit"] });
  const pattern = new RegExp(`${portVar}=(\\d+)`);
  let out = "";
  for await (const chunk of proc.stdout!) {
    out += chunk;
    const m = pattern.exec(out);
    if (m) return { proc, base: `http://127.0.0.1:${m[1]}` };
  }
  throw new Error(`the fake of ${folder} did not start`);
}
