// Entry: `tsx src/main.ts [--port N] [--db]` prints FAKE_CLOUD_PORT=<port> once it listens.
import { Cloud } from "./server.ts";
import { services } from "./services.ts";

function parseArgs(argv: string[]) {
  const out = { port: 0, db: false, secondHost: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--port") out.port = Number(argv[++i]);
    else if (a.startsWith("--port=")) out.port = Number(a.slice(7));
    else if (a === "--db") out.db = true;
    else if (a === "--no-second-host") out.secondHost = false;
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
