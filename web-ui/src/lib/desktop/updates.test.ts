import { afterEach, describe, expect, it, vi } from "vitest";
import { checkReleaseFeed, isStagingVersion, ListenerSet, releaseFeed } from "./updates";

// The backend's settings as GET /settings answers them, or its failure.
const settings = vi.hoisted(() => ({ answer: (): Promise<unknown> => Promise.resolve({}) }));
vi.mock("@/lib/api/client", () => ({ apiRequest: () => settings.answer() }));

afterEach(() => vi.unstubAllGlobals());

describe("checkReleaseFeed", () => {
  it.each([
    ["another version", new Response(JSON.stringify({ version: "2.1.6", downloadUrl: "https://d/x" })), "available"],
    ["a lower version", new Response(JSON.stringify({ version: "2.0.0" })), "available"],
    ["the running version", new Response(JSON.stringify({ version: "2.1.5" })), "none"],
    ["no version", new Response(JSON.stringify({})), "none"],
    ["a refusal", new Response("{}", { status: 404 }), "nobody"],
    ["not JSON", new Response("<html>"), "nobody"],
  ])("%s tells %s", async (_what, response, who) => {
    const fetch = vi.fn(async () => response);
    vi.stubGlobal("fetch", fetch);
    const available = new ListenerSet<{ version: string; downloadUrl: string }>();
    const none = new ListenerSet<{ version: string }>();
    const heard: string[] = [];
    available.add((i) => heard.push(`available ${i.version} ${i.downloadUrl}`));
    none.add((i) => heard.push(`none ${i.version}`));
    await checkReleaseFeed("https://feed/x.json", "2.1.5", available, none);
    expect(fetch).toHaveBeenCalledWith("https://feed/x.json", { cache: "no-store" });
    const kind = heard.length ? heard[0].split(" ")[0] : "nobody";
    expect(kind).toBe(who);
    expect(heard.length).toBeLessThanOrEqual(1);
  });

  it("tells staging builds by their version", () => {
    expect(isStagingVersion("2.1.5-staging.abc1234")).toBe(true);
    expect(isStagingVersion("2.1.5")).toBe(false);
  });
});

describe("releaseFeed", () => {
  it.each([
    ["the fake cloud's host", "http://127.0.0.2:4100", "http://127.0.0.2:4100/releases/updater.json"],
    ["a host with a trailing slash", "https://files.other.example/", "https://files.other.example/releases/updater.json"],
    ["no host (checks off)", "", null],
    ["a host that is no http(s) one", "javascript:alert(1)", null],
    ["no such setting", undefined, null],
  ])("%s", async (_what, releases_url, want) => {
    settings.answer = () => Promise.resolve({ releases_url });
    expect(await releaseFeed("/releases/updater.json")).toBe(want);
  });

  it("reads no feed while the backend's settings cannot be read", async () => {
    settings.answer = () => Promise.reject(new Error("Backend not reachable"));
    expect(await releaseFeed("/releases/updater.json")).toBeNull();
  });
});
