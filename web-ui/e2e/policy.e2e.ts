import { describe, expect, it } from "vitest";
import { env, expectViolations, openApp, policyViolations } from "./harness";

describe("the content-security policy served with the pages", () => {
  it("blocks an inline script that a page adds, while the build's own scripts run", async () => {
    const page = await openApp();
    await page.getByRole("img", { name: "Halvo Zadaz" }).first().waitFor(); // the module chunks ran
    expectViolations(1);
    await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.body.appendChild(s);
    });
    await expect.poll(() => policyViolations(page)).toHaveLength(1);
    expect(await page.evaluate(() => (window as unknown as { __inlineRan?: boolean }).__inlineRan)).toBeUndefined();
  });

  it("lets the page reach the backend's port and refuses any other loop-back port", async () => {
    const page = await openApp();
    const { backendUrl } = env();
    const other = `http://127.0.0.1:${Number(new URL(backendUrl).port) + 1}`;
    expectViolations(1);
    const result = await page.evaluate(
      async ([ok, refused]) => {
        const a = await fetch(`${ok}/settings`, {
          headers: { "X-Halvo-Zadaz-Token": (await window.__HALVO_PHONE__!.invoke("get_backend_token")) as string },
        }).then((r) => r.status, (e) => String(e));
        const b = await fetch(`${refused}/`).then((r) => r.status, (e) => String(e));
        return { a, b };
      },
      [backendUrl, other] as const,
    );
    expect(result.a).toBe(200);
    expect(String(result.b)).toMatch(/TypeError|Failed to fetch/);
    await expect.poll(() => policyViolations(page)).toEqual([expect.stringMatching(/^connect-src/)]);
  });
});
