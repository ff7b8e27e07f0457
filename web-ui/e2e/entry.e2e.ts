// The entry page in the shell's windows: the main window runs the interface; the secondary
// windows stay empty and transparent and run none of it.
import { describe, expect, it } from "vitest";
import { bridgeCalls, openApp } from "./harness";

describe("the entry page", () => {
  it.each([
    ["main", true],
    ["quick-chat", false],
    ["chat-cards", false],
    ["meeting-card", false],
  ])("in the %s window runs the interface: %s", async (label, runs) => {
    const scripts: string[] = [];
    const page = await openApp({
      bridge: { label },
      beforeLoad: async (p) => {
        p.on("request", (r) => {
          if (r.url().endsWith(".js")) scripts.push(new URL(r.url()).pathname);
        });
      },
    });
    const asked = async () => (await bridgeCalls(page)).some((c) => c.command === "get_backend_url");
    if (runs) {
      await expect.poll(asked, { timeout: 30_000 }).toBe(true);
      expect(scripts.length).toBeGreaterThan(1);
    } else {
      await page.waitForLoadState("networkidle");
      expect(await asked()).toBe(false);
      expect(scripts).toHaveLength(1);
      const shown = await page.evaluate(() => ({
        splash: document.getElementById("boot-splash") !== null,
        root: document.getElementById("root")!.childElementCount,
        background: getComputedStyle(document.body).backgroundColor,
      }));
      expect(shown).toEqual({ splash: false, root: 0, background: "rgba(0, 0, 0, 0)" });
    }
  });
});
