// The framework commands the desktop program grants its main window, read from the program's
// own source, so that the bridge double of the browser tests refuses what the program refuses.
import { readFileSync } from "node:fs";

export function shellGrants(): string[] {
  const source = readFileSync(new URL("../../src/framework/permissions.cpp", import.meta.url), "utf8");
  const table = /kGranted = \{([^}]*)\};/.exec(source);
  const grants = table ? Array.from(table[1]!.matchAll(/"([^"]+)"/g), (m) => m[1]!) : [];
  if (grants.length === 0) throw new Error("no grant table found in src/framework/permissions.cpp");
  return grants;
}
