// Entry: `main.ts serve --port <port> --hostname 127.0.0.1`, as the coding-agent server is
// started. Other arguments: usage on standard error, exit 2. A port in use: the reason on
// standard error, exit 1. Variables read at start (tests put them in the environment of the
// program that starts the server):
//   FAKE_CODING_AGENT_STARTS       a file that gets one line per start
//   FAKE_CODING_AGENT_START_DELAY  milliseconds to wait before listening
//   FAKE_CODING_AGENT_FAIL_START   a text written to standard error before exiting with 1
import { appendFileSync } from "node:fs";
import { Agent } from "./server.ts";

const usage = "usage: coding-agent serve --port <port> --hostname <host>\n";

function parse(argv: string[]): { port: number; hostname: string } | null {
  if (argv[0] !== "serve") return null;
  let port: number | null = null;
  let hostname: string | null = null;
  for (let i = 1; i < argv.length; i++) {
    const a = argv[i];
    const v = argv[i + 1];
    if (a === "--port" && v !== undefined) {
      if (!/^\d+$/.test(v) || Number(v) > 65535) return null;
      port = Number(v);
      i++;
    } else if (a === "--hostname" && v !== undefined) {
      hostname = v;
      i++;
    } else {
      return null;
    }
  }
  if (port === null || hostname === null) return null;
  return { port, hostname };
}

const args = parse(process.argv.slice(2));
if (!args) {
  process.stderr.write(usage);
  process.exit(2);
}

const env = process.env;
if (env.FAKE_CODING_AGENT_STARTS) appendFileSync(env.FAKE_CODING_AGENT_STARTS, `${process.pid}\n`);
if (env.FAKE_CODING_AGENT_FAIL_START) {
  process.stderr.write(env.FAKE_CODING_AGENT_FAIL_START + "\n");
  process.exit(1);
}
const delay = Number(env.FAKE_CODING_AGENT_START_DELAY ?? 0);
if (delay > 0) await new Promise((r) => setTimeout(r, delay));

const agent = new Agent();
try {
  await agent.listen(args.port, args.hostname);
} catch (e) {
  process.stderr.write(`cannot listen on ${args.hostname}:${args.port}: ${(e as Error).message}\n`);
  process.exit(1);
}
process.stdout.write(`listening on http://${args.hostname}:${agent.port()}\n`);
process.on("SIGTERM", () => process.exit(0));
process.on("SIGINT", () => process.exit(0));
