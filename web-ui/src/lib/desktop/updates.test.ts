import { afterEach, describe, expect, it, vi } from "vitest";
import { checkReleaseFeed, isStagingVersion, ListenerSet } from "./updates";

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
