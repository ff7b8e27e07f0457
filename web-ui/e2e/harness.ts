// What each browser test file uses: a page of the production build in a fresh context of the
// shared Chromium, with the bridge double installed before any script of the page runs, and
// every content-security-policy violation recorded (a test fails on one it did not expect).
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, expect, inject } from "vitest";
import { FakeCloud } from "../../tests/fakes/cloud/client.ts";
import { bridgeDoubleScript, type BridgeDoubleOptions, type RecordedCall } from "./bridge-double";
import { shellGrants } from "./shell-grants";

export const env = () => ({
  appUrl: inject("appUrl"),
  backendUrl: inject("backendUrl"),
  backendToken: inject("backendToken"),
  cloudUrl: inject("cloudUrl"),
});

let browser: Browser | undefined;
const contexts: BrowserContext[] = [];
let violations: string[] = [];
let expectedViolations = 0;

async function sharedBrowser(): Promise<Browser> {
  browser ??= await chromium.connect(inject("wsEndpoint"));
  return browser;
}

export interface OpenOptions {
  path?: string;
  /** A backend of the test's own (address and token) instead of the shared signed-in one. */
  backend?: { url: string; token: string };
  /** Install the bridge double (default true); false opens the page as a plain browser would. */
  shell?: boolean;
  bridge?: BridgeDoubleOptions;
  /** The page's time zone (an IANA name); the machine's by default. */
  timezoneId?: string;
  /** The browser's language (navigator.language); the machine's by default. */
  locale?: string;
  /** The window's size in CSS pixels and its scale (a zoom): 1280×800 at 1 by default. */
  viewport?: { width: number; height: number };
  deviceScaleFactor?: number;
  /** Runs on the page before it loads (a controlled clock, routes). */
  beforeLoad?: (page: Page) => Promise<unknown>;
}

/** Opens a page of the interface; the bridge double answers with the test backend's address. */
export async function openApp(options: OpenOptions = {}): Promise<Page> {
  const context = await (await sharedBrowser()).newContext({
    viewport: options.viewport ?? { width: 1280, height: 800 },
    deviceScaleFactor: options.deviceScaleFactor,
    timezoneId: options.timezoneId,
    locale: options.locale,
  });
  contexts.push(context);
  // Waits for what a page shows, not timings: on a machine busy with other suites the first load
  // of the interface has taken more than Playwright's default 30 s.
  context.setDefaultTimeout(60_000);
  const shared = env();
  const appUrl = shared.appUrl;
  const backendUrl = options.backend?.url ?? shared.backendUrl;
  const backendToken = options.backend?.token ?? shared.backendToken;
  await context.addInitScript(() => {
    const w = window as unknown as { __CSP_VIOLATIONS__: string[] };
    w.__CSP_VIOLATIONS__ = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      w.__CSP_VIOLATIONS__.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (options.shell !== false) {
    await context.addInitScript({
      content: bridgeDoubleScript({ backendUrl, token: backendToken, granted: shellGrants(), ...options.bridge }),
    });
  }
  const page = await context.newPage();
  page.on("console", (m) => {
    // Chromium writes one such line for every blocked load, script or connection.
    if (/violates the following Content Security Policy directive/.test(m.text())) violations.push(m.text());
  });
  await options.beforeLoad?.(page);
  let path = options.path ?? "/";
  if (options.backend) path += `${path.includes("?") ? "&" : "?"}backend_port=${new URL(options.backend.url).port}`;
  await page.goto(`${appUrl}${path}`);
  return page;
}

/** The violations seen by a page, from its own listener. */
// Stops the page's installed clock a second ahead of the page's present. On a machine so busy
// that the page's time passes the target before the pause reaches it, the target is read again.
export async function pauseClockSoon(page: Page): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    const at = await page.evaluate(() => Date.now() + 1_000);
    try {
      await page.clock.pauseAt(new Date(at));
      return;
    } catch (e) {
      if (attempt === 5 || !String(e).includes("Cannot fast-forward to the past")) throw e;
    }
  }
}

export async function policyViolations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __CSP_VIOLATIONS__: string[] }).__CSP_VIOLATIONS__);
}

/** Lets the current test cause `n` policy violations on purpose. */
export function expectViolations(n: number) {
  expectedViolations = n;
}

export async function bridgeCalls(page: Page): Promise<RecordedCall[]> {
  return page.evaluate(() => window.__HALVO_BRIDGE_DOUBLE__!.calls);
}

export function cloud(): FakeCloud {
  return FakeCloud.attach(Number(new URL(env().cloudUrl).port));
}

afterEach(async () => {
  const seen = violations;
  violations = [];
  const expected = expectedViolations;
  expectedViolations = 0;
  for (const c of contexts.splice(0)) await c.close();
  expect(seen.length, `content-security-policy violations:\n${seen.join("\n")}`).toBe(expected);
});

afterAll(async () => {
  await browser?.close();
  browser = undefined;
});
