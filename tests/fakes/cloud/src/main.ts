// Entry: `tsx src/main.ts [--port N] [--db] [--allow-origin ORIGIN]...` prints
// FAKE_CLOUD_PORT=<port> once it listens.
import { ALLOWED_ORIGINS } from "./cors.ts";
import { Cloud } from "./server.ts";
import { services } from "./services.ts";

function parseArgs(argv: string[]) {
  const out = { port: 0, db: false, secondHost: true, origins: [] as string[] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--port") out.port = Number(argv[++i]);
    else if (a.startsWith("--port=")) out.port = Number(a.slice(7));
    else if (a === "--db") out.db = true;
    else if (a === "--no-second-host") out.secondHost = false;
    else if (a === "--allow-origin") {
      const origin = argv[++i] ?? "";
      // An origin as a browser sends it: scheme, host and port, nothing after.
      let parsed: URL | undefined;
      try {
        parsed = new URL(origin);
      } catch {}
      if (!parsed || parsed.origin !== origin) {
        console.error(`--allow-origin needs an origin such as http://127.0.0.1:5174, not ${JSON.stringify(origin)}`);
        process.exit(2);
      }
      out.origins.push(origin);
    }
    else if (a === "--") continue;
    else {
      console.error(`unknown argument ${a}`);
      process.exit(2);
    }
  }
  if (!Number.isInteger(out.port) || out.port < 0 || out.port > 65535) {
    console.error("--port needs a number from 0 to 65535");
    process.exit(2);
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
for (const origin of args.origins) ALLOWED_ORIGINS.add(origin);
const cloud = new Cloud(services);
const port = await cloud.start({ port: args.port, secondHost: args.secondHost });
process.stdout.write(`FAKE_CLOUD_PORT=${port}\n`);
if (args.db) void (cloud.services.find((s) => s.name === "rest") as { start?: () => Promise<unknown> } | undefined)?.start?.();

const stop = async () => {
  await cloud.stop();
  process.exit(0);
};
process.on("SIGTERM", () => void stop());
process.on("SIGINT", () => void stop());
