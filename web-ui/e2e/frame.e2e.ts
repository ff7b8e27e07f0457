// The frame around every page against the shared signed-in backend: the routes and their
// redirects, the backend gate's probing, failure screen and health watch, the session
// recovery, and the event socket's reconnection, each long wait on a controlled clock.
import type { Page, WebSocketRoute } from "playwright-core";
import { describe, expect, it } from "vitest";
import { env, openApp, pauseClockSoon } from "./harness";

const signedIn = (page: Page) => page.getByTestId("sidebar").waitFor({ timeout: 30_000 });

/** Advances the page's clock in steps until `probe` holds (real time passes between steps). */
async function runUntil(page: Page, stepMs: number, probe: () => Promise<boolean>, maxSteps = 400) {
  for (let i = 0; i < maxSteps; i++) {
    if (await probe()) return;
    await page.clock.runFor(stepMs);
  }
  throw new Error("the awaited state never came");
}

/** Advances the page's clock `stepMs` at a time until `count` grows (a request the page makes
 * once its timer fired; the timer may be set only after an answer arrives). A timer set during
 * a step fires in it only if it is shorter than the step. The steps are many: on a loaded
 * machine an answer can take a second or two of real time to reach the page, while each step
 * waits 5 ms. */
async function stepUntil(page: Page, count: () => number, maxSteps = 400, stepMs = 100) {
  const start = count();
  for (let i = 0; i < maxSteps && count() === start; i++) {
    await page.clock.runFor(stepMs);
    await page.waitForTimeout(5);
  }
  if (count() === start) throw new Error("the page made no further request");
}

describe("routes", () => {
  it.each([
    ["/agents", "/phone/admin", "phone-admin-page"],
    ["/settings/x", "/settings/telephony", "telephony-settings-page"],
    ["/settings", "/settings/telephony", "telephony-settings-page"],
    ["/nope", "/phone", "phone-page"],
    ["/chat/?c=conv_1", "/phone", "phone-page"],
    ["/phone/admin/team-2", "/phone/admin/team-2", "phone-admin-page"],
  ])("%s lands on %s", async (from, to, testId) => {
    const page = await openApp({
      path: from,
      beforeLoad: (p) =>
        p.addInitScript(() => {
          (window as unknown as { __HISTORY_AT_START__: number }).__HISTORY_AT_START__ = history.length;
        }),
    });
    await page.getByTestId(testId).waitFor({ timeout: 30_000 });
    expect(new URL(page.url()).pathname).toBe(to);
    // Every redirect replaced the entry: the history is as long as when the page loaded.
    expect(
      await page.evaluate(() => history.length - (window as unknown as { __HISTORY_AT_START__: number }).__HISTORY_AT_START__),
    ).toBe(0);
  });

  it("the side bar marks the page's entry and collapses to its icons", async () => {
    const page = await openApp({ path: "/phone/history" });
    await signedIn(page);
    const current = page.locator('[data-testid="sidebar"] a[aria-current="page"]');
    await expect.poll(() => current.textContent()).toBe("History");
    await page.getByRole("link", { name: "Settings" }).click();
    await expect.poll(() => current.textContent()).toBe("Settings");
    await page.getByRole("button", { name: "Collapse menu" }).click();
    await expect.poll(() => page.getByTestId("sidebar").evaluate((e) => e.getBoundingClientRect().width)).toBe(52);
    await page.getByRole("button", { name: "Open menu" }).click();
    await expect.poll(() => page.getByTestId("sidebar").evaluate((e) => e.getBoundingClientRect().width)).toBe(256);
  });
});

describe("the backend gate", () => {
  it("a backend answering 500 keeps the splash, then shows the failure screen with the start-up error", async () => {
    let failing = true;
    let probes = 0;
    const page = await openApp({
      path: "/phone",
      bridge: { responses: { read_backend_startup_error: "Traceback: port 18741 in use" } },
      beforeLoad: async (p) => {
        await p.clock.install();
        await p.clock.pauseAt(new Date(Date.now() + 1_000));
        await p.route(`${env().backendUrl}/`, (route) => {
          // The gate's own requests (the health query of the frame sends JSON headers).
          if (!route.request().headers()["content-type"]) probes += 1;
          return failing ? route.fulfill({ status: 500, body: "{}" }) : route.continue();
        });
      },
    });
    const failure = page.getByText("The service failed to start. Please restart the application.");
    await page.getByTestId("splash").waitFor();
    // Each failed attempt is followed by a pause; after 119 of them, still the splash.
    await expect.poll(() => probes, { timeout: 10_000 }).toBe(1);
    while (probes < 120) await stepUntil(page, () => probes);
    expect(await failure.isVisible()).toBe(false);
    for (let i = 0; i < 200 && !(await failure.isVisible()); i++) await page.clock.runFor(100);
    await failure.waitFor();
    expect(probes).toBe(120);
    // The query cache schedules its updates on timers: from here on the clock runs by itself,
    // and the test only jumps it forward.
    await page.clock.resume();
    expect(await page.getByTestId("startup-error").textContent()).toBe("Traceback: port 18741 in use");

    // Retry probes again from the first attempt; this time the backend answers.
    failing = false;
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByTestId("sidebar").waitFor({ timeout: 30_000 });
    // The watch's own timers only, again under the test's hand (the pill and the overlay are the
    // gate's own state, drawn without the query cache's timers).
    await pauseClockSoon(page);

    // Once ready: a check is a request and, when it fails, a second one 1.5 s later. Two failed
    // checks show the pill, four the overlay, one good check neither.
    failing = true;
    const pill = page.getByTestId("reconnecting-pill");
    const overlay = page.getByTestId("reconnecting-overlay");
    // Steps of 1 s, shorter than the 1.5 s retry, so that each request is counted in its step.
    const check = async (fails: boolean) => {
      const before = probes;
      await stepUntil(page, () => probes, 20, 1_000);
      expect(probes).toBe(before + 1);
      if (!fails) return;
      await stepUntil(page, () => probes, 20, 1_000);
      expect(probes).toBe(before + 2);
    };
    await check(true);
    await page.waitForTimeout(200);
    expect(await pill.isVisible()).toBe(false);
    await check(true);
    await pill.waitFor();
    await check(true);
    await check(true);
    await overlay.waitFor();
    expect(await overlay.textContent()).toContain("Reconnecting...");
    expect(await pill.isVisible()).toBe(false);
    failing = false;
    await check(false);
    await expect.poll(async () => (await pill.isVisible()) || (await overlay.isVisible()), { timeout: 10_000 }).toBe(false);
  });

  it("an empty start-up error shows the failure screen without its block", async () => {
    const page = await openApp({
      bridge: { responses: { read_backend_startup_error: "" } },
      beforeLoad: async (p) => {
        await p.clock.install();
        await p.route(`${env().backendUrl}/`, (route) => route.fulfill({ status: 500, body: "{}" }));
      },
    });
    const failure = page.getByText("The service failed to start. Please restart the application.");
    await runUntil(page, 1_000, () => failure.isVisible());
    expect(await page.getByTestId("startup-error").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Sign out" }).isEnabled()).toBe(true);
  });
});

describe("the sign-in gate's recovery", () => {
  it("a session without its database token whose refresh repairs nothing shows the expired screen at once", async () => {
    const page = await openApp({
      beforeLoad: async (p) => {
        await p.route(`${env().backendUrl}/api/halvo/status`, (route) =>
          route.fulfill({ json: { configured: true, authenticated: true, has_supabase_token: false } }),
        );
        await p.route(`${env().backendUrl}/api/halvo/force-refresh`, (route) =>
          route.fulfill({ json: { oauth: false, supabase: false } }),
        );
      },
    });
    await page.getByText("Your session has expired. Please reconnect to continue.").waitFor({ timeout: 30_000 });
    expect(await page.getByRole("button", { name: "Reconnect" }).isVisible()).toBe(true);
    expect(await page.getByRole("button", { name: "Sign out & switch account" }).isVisible()).toBe(true);
  });
});

/** What one could press that lies under the event-socket pill, as the pointer finds it. */
const underPill = (page: Page) =>
  page.evaluate(() => {
    const pill = document.querySelector('[data-testid="ws-pill"]')!;
    const r = pill.getBoundingClientRect();
    const found = new Set<string>();
    for (let x = r.left + 1; x < r.right; x += 6) {
      for (let y = r.top + 1; y < r.bottom; y += 4) {
        for (const e of document.elementsFromPoint(x, y)) {
          const target = pill.contains(e) ? null : e.closest("button, a, input, textarea, [role=tab]");
          if (target) found.add(target.getAttribute("aria-label") ?? target.textContent?.trim().slice(0, 30) ?? target.tagName);
        }
      }
    }
    return [...found];
  });

describe("the event socket", () => {
  it("reconnects 3–4 s after a drop, 6–7 s after a refused attempt, 3–4 s again after an open", async () => {
    const opened: WebSocketRoute[] = [];
    let refuse = false;
    const page = await openApp({
      beforeLoad: async (p) => {
        await p.clock.install();
        await p.routeWebSocket(/\/ws(\?|$)/, (ws) => {
          if (refuse) {
            refuse = false;
            opened.push(ws);
            void ws.close({ code: 1011 });
            return;
          }
          ws.connectToServer();
          opened.push(ws);
        });
      },
    });
    await signedIn(page);
    // From here on the page's time moves only when the test says so.
    await pauseClockSoon(page);
    const pill = page.getByTestId("ws-pill");
    await expect.poll(() => pill.isVisible()).toBe(false);
    const attempts = () => opened.length;
    const settle = () => page.waitForTimeout(100);

    // Dropped: the next attempt comes after 3 s at the earliest, 4 s at the latest.
    const first = attempts();
    refuse = true;
    await opened.at(-1)!.close({ code: 1006 });
    await expect.poll(() => pill.isVisible()).toBe(true);
    // The pill hides nothing one could press, the side bar's user menu among them, also at the
    // window's smallest size.
    for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
      await page.setViewportSize(size);
      expect(await underPill(page)).toEqual([]);
    }
    await page.clock.runFor(2_950);
    await settle();
    expect(attempts()).toBe(first);
    await page.clock.runFor(1_100);
    await expect.poll(attempts).toBe(first + 1);

    // That attempt was refused: the next one waits 6 to 7 s.
    await settle();
    await page.clock.runFor(5_950);
    await settle();
    expect(attempts()).toBe(first + 1);
    await page.clock.runFor(1_100);
    await expect.poll(attempts).toBe(first + 2);
    await expect.poll(() => pill.isVisible()).toBe(false);

    // Open again: a new drop waits 3 to 4 s once more.
    await opened.at(-1)!.close({ code: 1006 });
    await settle();
    await page.clock.runFor(2_950);
    await settle();
    expect(attempts()).toBe(first + 2);
    await page.clock.runFor(1_100);
    await expect.poll(attempts).toBe(first + 3);
  });

  it("a settings_updated broadcast makes the page read the settings again and redraw the theme", async () => {
    let socket: WebSocketRoute | undefined;
    let theme = "dark";
    const page = await openApp({
      beforeLoad: async (p) => {
        await p.routeWebSocket(/\/ws(\?|$)/, (ws) => {
          ws.connectToServer();
          socket = ws;
        });
        await p.route(`${env().backendUrl}/settings`, async (route) => {
          if (route.request().method() !== "GET") return route.continue();
          const res = await route.fetch();
          return route.fulfill({ response: res, json: { ...(await res.json()), theme } });
        });
      },
    });
    await signedIn(page);
    const dark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
    await expect.poll(dark).toBe(true);
    theme = "light";
    socket!.send(JSON.stringify({ type: "settings_updated" }));
    await expect.poll(dark).toBe(false);
  });
});
