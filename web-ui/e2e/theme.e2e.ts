import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeCalls, env, openApp, policyViolations } from "./harness";
import { setLanguage, startOwnBackend, type OwnBackend } from "./own-backend";

// The language test changes the settings of a backend of its own.
let own: OwnBackend;
beforeAll(async () => {
  own = await startOwnBackend("7e".repeat(32));
});
afterAll(() => own?.stop());


describe("the entry page and its theme", () => {
  it("starts dark; the tokens follow the class dark; 1rem is 14 px", async () => {
    const page = await openApp();
    // The signed-in frame draws the theme of the settings (dark here) once it is up. (Not a
    // wait for the splash first: a quick backend can take it away before the test looks.)
    await page.getByTestId("sidebar").waitFor({ timeout: 30_000 });
    const read = () =>
      page.evaluate(() => {
        const root = getComputedStyle(document.documentElement);
        const probe = document.createElement("div");
        probe.style.marginLeft = "1rem";
        probe.style.backgroundColor = "hsl(var(--kessa-500))";
        probe.style.color = "hsl(var(--primary))";
        document.body.appendChild(probe);
        const s = getComputedStyle(probe);
        const out = {
          primary: root.getPropertyValue("--primary").trim(),
          background: root.getPropertyValue("--background").trim(),
          body: getComputedStyle(document.body).backgroundColor,
          rem: s.marginLeft,
          kessa: s.backgroundColor,
          primaryColour: s.color,
        };
        probe.remove();
        return out;
      });
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    const dark = await read();
    expect(dark).toMatchObject({ primary: "179 100% 30%", background: "0 0% 3.5%", rem: "14px" });
    expect(dark.kessa).toBe(dark.primaryColour);

    await page.evaluate(() => document.documentElement.classList.remove("dark"));
    const light = await read();
    expect(light).toMatchObject({ primary: "176 64% 42%", background: "0 0% 100%", body: "rgb(255, 255, 255)" });
    expect(light.kessa).toBe(light.primaryColour);
    expect(await policyViolations(page)).toEqual([]);
  });

  it.each(["fr", "en"] as const)(
    "reads the backend's address and token through the bridge, reports its first paint, and speaks the settings' language (%s)",
    async (language) => {
      await setLanguage(own, language);
      // A browser of the other language: only the backend's setting can give this one.
      const page = await openApp({ backend: own, locale: language === "fr" ? "en-US" : "fr-FR" });
      // The interface starts once the entry page's own frame is drawn, which a busy machine delays.
      await expect
        .poll(async () => (await bridgeCalls(page)).map((c) => c.command), { timeout: 30_000 })
        .toEqual(expect.arrayContaining(["get_backend_url", "get_backend_token", "report_interface_mark"]));
      const mark = (await bridgeCalls(page)).find((c) => c.command === "report_interface_mark")!;
      expect(mark.args).toMatchObject({ name: "first-paint" });
      // The locale provider asked this backend for the settings with its token.
      await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe(language);
    },
  );

  it("starts signed in with its own fonts, fetching nothing from a font host", async () => {
    const requests: string[] = [];
    const page = await openApp({ beforeLoad: async (p) => p.on("request", (r) => requests.push(r.url())) });
    await page.getByTestId("sidebar").waitFor({ timeout: 30_000 });
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      const loaded: string[] = [];
      document.fonts.forEach((f) => {
        if (f.status === "loaded") loaded.push(`${f.family} ${f.weight}`);
      });
      return loaded;
    });
    expect(fonts).toEqual(expect.arrayContaining(["Geist 400", "Geist 500"]));
    // The update check reads the release feed of the cloud the backend is set for (the fake's);
    // nothing at all is read from elsewhere.
    await expect.poll(() => requests).toContain(`${env().cloudUrl}/releases/updater.json`);
    const outside = requests.filter((u) => !/^(data:|blob:|https?:\/\/(127\.\d+\.\d+\.\d+|localhost)[:/])/.test(u));
    expect(outside).toEqual([]);
  });

  it("a path of the interface's router serves the entry page, also on reload", async () => {
    const page = await openApp({ path: "/phone/admin" });
    await page.getByTestId("phone-admin-page").waitFor({ timeout: 30_000 });
    await page.reload();
    await page.getByTestId("phone-admin-page").waitFor({ timeout: 30_000 });
    expect(await page.title()).toBe("Admin — Halvo Zadaz");
  });
});
