// Signing in and out against a backend of this file's own (signed out at first) and the fake
// cloud: the system browser and the halvo-phone:// callback, the account in the side bar, the
// workspace switch, the sign-out, and a second factor.
import { createServer } from "node:net";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeCalls, cloud, openApp } from "./harness";
import { startOwnBackend, type OwnBackend } from "./own-backend";
import { USER_ID } from "./global-setup";
import { fileIds } from "./users";
import { FLOW_LIMIT_MS, POLL_MS } from "../src/app/oauthLimits";

// The account service's sign-in page signs in as this file's users while it runs, as the shared
// backend's user again afterwards.
const IDS = fileIds(import.meta.url);
const USER = IDS.user();
const SECOND = IDS.user("second");
let own: OwnBackend;

beforeAll(async () => {
  own = await startOwnBackend("a7".repeat(32));
  const fake = cloud();
  await fake.svc("auth", "POST", "user", USER);
  await fake.insert("accounts", {
    name: "Ada",
    first_name: "Ada",
    last_name: "Lovelace",
    email: USER.email,
    is_personal_account: true,
    primary_owner_user_id: USER.id,
    slug: `personal-${USER.id}`,
  });
  await fake.sql(
    "INSERT INTO credits_information (org_uuid, info) VALUES ($1, $2::jsonb) ON CONFLICT (org_uuid) DO UPDATE SET info = EXCLUDED.info",
    [USER.id, JSON.stringify({ total: 20, daily_credits: { available: 20, total: 50 } })],
  );
  await fake.svc("account", "POST", "config", { user_id: USER.id });
});
afterAll(async () => {
  await cloud().svc("account", "POST", "config", { user_id: USER_ID });
  await own?.stop();
});

const open = () => openApp({ backend: own });

/** Clicks the sign-in button and plays the browser's part: the account service's answer comes
 * back to the program as a halvo-phone:// link. */
async function signInThroughDeepLink(page: Page) {
  await page.getByRole("button", { name: "Sign in with Halvo" }).click();
  const opened = await expect
    .poll(async () => (await bridgeCalls(page)).find((c) => c.command === "plugin:shell|open"))
    .toBeTruthy()
    .then(async () => (await bridgeCalls(page)).find((c) => c.command === "plugin:shell|open")!);
  const authorize = String(opened.args.path);
  expect(authorize.startsWith(`${cloud().baseUrl}/oauth-vexo?`)).toBe(true);
  const answer = await fetch(authorize, { redirect: "manual" });
  expect(answer.status).toBe(302);
  const query = new URL(answer.headers.get("location")!).search;
  expect(query).toContain("code=");
  await expect.poll(() => page.evaluate(() => window.__HALVO_BRIDGE_DOUBLE__!.listenerCount("deep-link-auth-callback"))).toBe(1);
  await page.evaluate((link) => window.__HALVO_BRIDGE_DOUBLE__!.emit("deep-link-auth-callback", link), `halvo-phone://auth/callback${query}`);
}

describe("signing in", () => {
  it("first launch: the sign-in screen, the browser, the deep link, then the console with the account", async () => {
    const page = await open();
    await page.getByRole("heading", { name: "Connect your Halvo account" }).waitFor({ timeout: 30_000 });
    await signInThroughDeepLink(page);
    await page.getByTestId("sidebar").waitFor({ timeout: 30_000 });
    expect(new URL(page.url()).pathname).toBe("/phone");
    await expect.poll(() => page.getByTestId("user-menu").textContent(), { timeout: 10_000 }).toContain("Ada Lovelace");

    await page.getByTestId("user-menu").click();
    const credits = page.getByTestId("credits");
    await credits.waitFor();
    expect(await credits.textContent()).toContain("20 credits");
    expect(await page.getByTestId("credits-bar").evaluate((e) => (e as HTMLElement).style.width)).toBe("40%");
  });

  it("switching the workspace reloads its data; signing out clears the shell's storage and shows the sign-in", async () => {
    const page = await open();
    await page.getByTestId("sidebar").waitFor({ timeout: 30_000 });
    const seen: string[] = [];
    page.on("request", (r) => seen.push(`${r.method()} ${new URL(r.url()).pathname}`));

    // A new organisation, created from the menu.
    await page.getByTestId("workspace-button").click();
    await page.getByRole("menuitem", { name: "Switch workspace" }).click();
    await page.getByRole("menuitem", { name: "Create Organisation" }).click();
    await page.getByPlaceholder("Organisation name").fill("  Acme  ");
    await page.getByPlaceholder("Organisation name").press("Enter");
    await page.getByText("Organisation created").waitFor();
    expect(seen).toContain("POST /api/halvo/organisations/create");

    // Choosing the active workspace sends nothing; choosing Acme switches.
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.getByTestId("workspace-button").click();
    await page.getByRole("menuitem", { name: "Switch workspace" }).click();
    await page.getByRole("menuitem", { name: "Personal" }).last().click();
    await page.getByTestId("workspace-button").click();
    await page.getByRole("menuitem", { name: "Switch workspace" }).click();
    const mark = seen.length;
    await page.getByRole("menuitem", { name: "Acme" }).click();
    await page.getByText("Organisation switched").waitFor();
    // Only the choice of Acme asked for a switch: the active workspace's sent nothing.
    expect(seen.filter((r) => r === "POST /api/halvo/organisations/switch")).toHaveLength(1);
    await expect
      .poll(() => seen.slice(mark))
      .toEqual(expect.arrayContaining(["POST /api/halvo/organisations/switch", "GET /api/halvo/organisation", "GET /api/halvo/organisations", "GET /conversations"]));
    await expect.poll(() => page.getByTestId("workspace-button").textContent()).toContain("Acme");

    // Sign-out: the backend forgets the account, the shell its storage; the sign-in shows.
    await page.getByTestId("user-menu").click();
    await page.getByRole("menuitem", { name: "Sign Out" }).click();
    await page.getByRole("heading", { name: "Connect your Halvo account" }).waitFor({ timeout: 30_000 });
    expect(seen).toContain("POST /api/halvo/disconnect");
    expect((await bridgeCalls(page)).map((c) => c.command)).toContain("clear_webview_storage");
    const status = await (await fetch(`${own.url}/api/halvo/status`, { headers: { "X-Halvo-Zadaz-Token": own.token } })).json();
    expect(status.authenticated).toBe(false);
  });

  it("an account with a second factor passes the code screen first", async () => {
    const fake = cloud();
    await fake.svc("auth", "POST", "user", SECOND);
    await fake.svc("auth", "POST", "factor", { user_id: SECOND.id, friendly_name: "Phone", code: "123456" });
    await fake.insert("accounts", {
      name: "Grace",
      first_name: "Grace",
      email: SECOND.email,
      is_personal_account: true,
      primary_owner_user_id: SECOND.id,
      slug: `personal-${SECOND.id}`,
    });
    await fake.svc("account", "POST", "config", { user_id: SECOND.id });

    const page = await open();
    await page.getByRole("heading", { name: "Connect your Halvo account" }).waitFor({ timeout: 30_000 });
    await signInThroughDeepLink(page);
    await page.getByRole("heading", { name: "Two-factor authentication" }).waitFor({ timeout: 30_000 });
    const field = page.getByPlaceholder("000000");
    expect(await field.evaluate((e) => e === document.activeElement)).toBe(true);
    await field.pressSequentially("12a3-45 6");
    expect(await field.inputValue()).toBe("123456");
    await field.fill("654321");
    await page.getByRole("button", { name: "Verify" }).click();
    await page.getByText("Invalid code. Please try again.").waitFor();
    expect(await field.inputValue()).toBe("");
    await field.fill("123456");
    await field.press("Enter");
    await page.getByTestId("sidebar").waitFor({ timeout: 30_000 });
    expect(new URL(page.url()).pathname).toBe("/phone");
  });
});

/** A loop-back port with nothing listening on it. */
async function closedPort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const port = (server.address() as { port: number }).port;
  await new Promise<void>((ok) => server.close(() => ok()));
  return port;
}

/** Runs `body` with a signed-out backend of its own (the file's is left signed in above). */
async function withBackend(token: string, env: Record<string, string>, body: (b: OwnBackend) => Promise<void>) {
  const backend = await startOwnBackend(token, env);
  try {
    await body(backend);
  } finally {
    await backend.stop();
  }
}

describe("a sign-in that cannot finish", () => {
  it("a cloud that cannot be reached: the line says where and why, and no browser opens", async () => {
    const port = await closedPort();
    await withBackend("a8".repeat(32), { HALVO_OAUTH_URL: `http://127.0.0.1:${port}` }, async (backend) => {
      const page = await openApp({ backend });
      await page.getByRole("button", { name: "Sign in with Halvo" }).click();
      const line = page.getByTestId("signin-error");
      await line.waitFor({ timeout: 30_000 });
      expect(await line.textContent()).toBe(`Can't reach the Halvo cloud at 127.0.0.1:${port}: connect failed: Connection refused`);
      expect(await page.getByTestId("signin-working").count()).toBe(0);
      expect((await bridgeCalls(page)).map((c) => c.command)).not.toContain("plugin:shell|open");
    });
  });

  it("the button shows that it works while the browser has the sign-in, and the flow's time-out says so", async () => {
    await withBackend("a9".repeat(32), {}, async (backend) => {
      const page = await openApp({ backend, beforeLoad: (p) => p.clock.install() });
      await page.getByRole("heading", { name: "Connect your Halvo account" }).waitFor({ timeout: 30_000 });
      const button = page.getByRole("button", { name: "Sign in with Halvo" });
      await button.click();
      await page.getByTestId("signin-working").waitFor();
      expect(await button.getAttribute("aria-busy")).toBe("true");
      await expect.poll(async () => (await bridgeCalls(page)).some((c) => c.command === "plugin:shell|open")).toBe(true);
      await page.clock.runFor(FLOW_LIMIT_MS + POLL_MS);
      const line = page.getByTestId("signin-error");
      await line.waitFor();
      expect(await line.textContent()).toBe(`Can't reach the Halvo cloud at ${new URL(cloud().baseUrl).host}: the sign-in did not finish within 5 minutes`);
      expect(await page.getByTestId("signin-working").count()).toBe(0);
      expect(await button.getAttribute("aria-busy")).toBe("false");
    });
  });
});
