// The update dialog and the version badge against the release feeds of the fake cloud (the
// backend's release host setting names it), the shell's version from the bridge double, and a
// controlled clock for the 3 s of "Up to date" and the refocus rule. The feeds sit on a release
// host of this file's own, named only by a backend of its own, so that the dialog opens on no
// other test's page.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeCalls, cloud, env, openApp, pauseClockSoon } from "./harness";
import { signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

const HOST = "update-e2e";
const FEED_DIR = `/hosts/${HOST}/releases/`;
const feeds = (f: { production?: unknown; staging?: unknown }) => cloud().svc("releases", "POST", "feeds", { host: HOST, production: null, staging: null, ...f });

let own: OwnBackend;
beforeAll(async () => {
  own = await startOwnBackend("b7".repeat(32), { HALVO_RELEASES_URL: `${env().cloudUrl}/hosts/${HOST}` });
  const user = fileIds(import.meta.url).user();
  await cloud().insert("accounts", { name: "Update User", email: user.email, is_personal_account: true, primary_owner_user_id: user.id });
  await signInAs(own, user);
});
afterAll(async () => {
  await own?.stop();
});

/** Opens the app; counts each feed read, which goes to this file's release host on the fake cloud. */
async function openWithFeeds(appVersion = "2.1.5") {
  const reads: string[] = [];
  const cloudOrigin = new URL(env().cloudUrl).origin;
  const page = await openApp({
    path: "/phone",
    backend: own,
    bridge: { appVersion },
    beforeLoad: async (p: Page) => {
      await p.clock.install();
      p.on("request", (r) => {
        const url = new URL(r.url());
        if (url.pathname.includes("/releases/")) reads.push(url.origin === cloudOrigin && url.pathname.startsWith(FEED_DIR) ? url.pathname.slice(FEED_DIR.length - "/releases/".length) : url.href);
      });
    },
  });
  await page.getByTestId("sidebar").waitFor({ timeout: 30_000 });
  return { page, reads };
}

const opens = async (page: Page) => (await bridgeCalls(page)).filter((c) => c.command === "plugin:shell|open").map((c) => c.args.path);

describe("application update", () => {
  it("a feed naming the running version: no dialog, and a manual check says Up to date for 3 s", async () => {
    await feeds({ production: { version: "2.1.5", downloadUrl: "https://dl.example/halvo.deb" } });
    const { page, reads } = await openWithFeeds();
    await expect.poll(() => reads.length).toBe(1);
    const badge = page.getByTestId("version-badge");
    await expect.poll(() => badge.textContent()).toContain("v2.1.5");
    // From here the page's time moves only when the test moves it.
    await pauseClockSoon(page);
    await badge.getByRole("button", { name: "Check for update" }).click();
    await badge.getByRole("button", { name: "Up to date" }).waitFor();
    await page.clock.runFor(2_900);
    expect(await badge.getByRole("button").textContent()).toContain("Up to date");
    await page.clock.runFor(200);
    await badge.getByRole("button", { name: "Check for update" }).waitFor();
    expect(await page.getByTestId("update-modal").count()).toBe(0);
    expect(reads).toEqual(["/releases/updater.json", "/releases/updater.json"]);
  });

  it("another version opens the dialog; Later dismisses it until a check after 5 minutes; Download opens the address", async () => {
    await feeds({ production: { version: "2.0.9", downloadUrl: "https://dl.example/halvo-2.0.9.deb" } });
    const { page, reads } = await openWithFeeds();
    const modal = page.getByTestId("update-modal");
    await modal.waitFor();
    expect(await modal.textContent()).toContain("Update Available");
    expect(await modal.textContent()).toContain("Halvo 2.0.9 is available.");
    await modal.getByRole("button", { name: "Later" }).click();
    await modal.waitFor({ state: "detached" });

    // Focus within 5 minutes of the last check: nothing; after them: a check, the dialog again.
    await page.clock.runFor(4 * 60_000);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    expect(reads.length).toBe(1);
    await page.clock.runFor(2 * 60_000);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await modal.waitFor();
    expect(reads.length).toBe(2);
    await modal.getByRole("button", { name: "Download" }).click();
    await modal.waitFor({ state: "detached" });
    await expect.poll(() => opens(page)).toEqual(["https://dl.example/halvo-2.0.9.deb"]);
  });

  it("a staging build reads only the staging feed and labels itself by its build", async () => {
    await feeds({
      production: { version: "9.9.9", downloadUrl: "https://dl.example/prod.deb" },
      staging: { version: "2.1.5-staging.fedcba987", downloadUrl: "https://dl.example/staging.deb" },
    });
    const { page, reads } = await openWithFeeds("2.1.5-staging.abcdef1234");
    const modal = page.getByTestId("update-modal");
    await modal.waitFor();
    expect(await modal.textContent()).toContain("Staging build 2.1.5-staging.fedcba987 is available.");
    const label = page.getByTestId("version-badge").getByText("staging·abcdef1");
    expect(await label.getAttribute("title")).toBe("2.1.5-staging.abcdef1234");
    await modal.getByRole("button", { name: "Download" }).click();
    await expect.poll(() => opens(page)).toEqual(["https://dl.example/staging.deb"]);
    expect(reads).toEqual(["/releases/updater-staging.json"]);
  });

  it.each([
    ["not https", "http://dl.example/halvo.deb"],
    ["missing", undefined],
  ])("a download address that is %s gives only Later and opens nothing", async (_what, downloadUrl) => {
    await feeds({ production: { version: "2.2.0", downloadUrl } });
    const { page } = await openWithFeeds();
    const modal = page.getByTestId("update-modal");
    await modal.waitFor();
    expect(await modal.getByRole("button", { name: "Download" }).count()).toBe(0);
    await modal.getByRole("button", { name: "Later" }).click();
    expect(await opens(page)).toEqual([]);
  });
});
