import { describe, expect, it } from "vitest";
import type { Db } from "@/lib/records";
import { fetchPhoneAgents } from "./agents";
import { initialsOf, literalPattern } from "./members";
import { isSafeDownloadUrl } from "@/lib/update/schedule";
import { versionLabel } from "@/components/update/VersionBadge";

/** A query builder that records each call and answers `rows`. */
function fakeDb(rows: unknown[]) {
  const calls: Array<[string, unknown[]]> = [];
  const builder: Record<string, unknown> = {};
  for (const name of ["select", "eq", "or", "order"]) {
    builder[name] = (...args: unknown[]) => {
      calls.push([name, args]);
      return builder;
    };
  }
  builder.then = (resolve: (v: unknown) => void) => resolve({ data: rows, error: null });
  const db = { from: (table: string) => (calls.push(["from", [table]]), builder) } as unknown as Db;
  return { db, calls };
}

const row = (o: Record<string, unknown>) => ({ id: "a", title: "T", user_id: "u", editable: null, shared: null, updated_at: "2030-01-01", ...o });

describe("team administration helpers", () => {
  it.each([
    ["Bob Martin", "BM"],
    ["Unknown", "U"],
    ["anne marie claire", "AM"],
    ["Jean  Luc", "JL"],
  ])("initials of %j are %j", (name, initials) => expect(initialsOf(name)).toBe(initials));

  it("an e-mail pattern matches only itself", () => {
    expect(literalPattern("a%b_c\\d@x.test")).toBe("a\\%b\\_c\\\\d@x.test");
  });

  it("the agent list without a team filters on the user only when the id is a UUID", async () => {
    const user = "0a000000-0000-4000-8000-0000000000aa";
    const good = fakeDb([row({ id: "1", user_id: user, editable: false }), row({ id: "2", title: "  " }), row({ id: "3", shared: true })]);
    const agents = await fetchPhoneAgents(good.db, "org", user, null);
    expect(good.calls.find(([n]) => n === "or")?.[1]).toEqual([`shared.eq.true,user_id.eq.${user}`]);
    expect(agents.map((a) => [a.id, a.isOwned, a.isEditable, a.isShared])).toEqual([
      ["1", true, false, false],
      ["3", false, true, true],
    ]);
    for (const bad of ["x),user_id.neq.(", "", "not-a-uuid"]) {
      const f = fakeDb([row({})]);
      expect(await fetchPhoneAgents(f.db, "org", bad, null)).toEqual([]);
      expect(f.calls.some(([n]) => n === "or")).toBe(false);
    }
    const team = fakeDb([row({})]);
    await fetchPhoneAgents(team.db, "org", "any", "team-1");
    expect(team.calls.filter(([n]) => n === "eq").map(([, a]) => a)).toEqual([["app", "phone"], ["org_uuid", "org"], ["team_id", "team-1"]]);
  });
});

describe("update helpers", () => {
  it.each([
    ["https://dl.example/x.deb", true],
    ["http://dl.example/x.deb", false],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["", false],
  ])("%j may be opened: %s", (url, ok) => expect(isSafeDownloadUrl(url)).toBe(ok));

  it("labels production and staging builds", () => {
    expect(versionLabel("2.1.5")).toBe("v2.1.5");
    expect(versionLabel("2.1.5-staging.abcdef1234")).toBe("staging·abcdef1");
  });
});
