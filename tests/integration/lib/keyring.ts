// A desktop's Secret Service for one test file: a D-Bus session bus of its own and
// gnome-keyring's secrets component on it, its login keyring unlocked, keeping its files
// in a temporary folder. Backends given `env` use it; nothing reaches the user's keyring.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { removeDataDir } from "./backend.ts";

export interface Keyring {
  env: Record<string, string>;
  stop(): Promise<void>;
}

export async function startKeyring(): Promise<Keyring> {
  const home = mkdtempSync(join(tmpdir(), "halvo-keyring-"));
  const bus: ChildProcess = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", "--address=unix:tmpdir=" + home], { stdio: ["ignore", "pipe", "ignore"] });
  let address = "";
  for await (const chunk of bus.stdout!) {
    address += chunk;
    if (address.includes("\n")) break;
  }
  address = address.trim();
  const env = { DBUS_SESSION_BUS_ADDRESS: address, XDG_DATA_HOME: join(home, "data"), XDG_RUNTIME_DIR: home, HOME: home };
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env: { ...process.env, ...env },
    stdio: ["pipe", "pipe", "ignore"],
  });
  keyring.stdin!.end("halvo-test");  // the login keyring's password
  keyring.stdout!.resume();
  // Ready once it owns the Secret Service's name on the bus.
  const owned = () =>
    spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
      encoding: "utf8",
    }).stdout.includes("true");
  const deadline = Date.now() + 20000;
  while (!owned()) {
    if (Date.now() > deadline) throw new Error("the keyring did not come up");
    await new Promise((r) => setTimeout(r, 50));
  }
  const stop = async () => {
    for (const p of [keyring, bus]) {
      if (p.exitCode === null && p.signalCode === null) {
        const gone = new Promise((ok) => p.once("exit", ok));
        p.kill("SIGTERM");
        await gone;
      }
    }
    removeDataDir(home);
  };
  return { env: { DBUS_SESSION_BUS_ADDRESS: address }, stop };
}
