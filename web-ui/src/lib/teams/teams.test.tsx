import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import * as records from "@/lib/records";
import type { PhoneTeam } from "@/lib/records";
import { appPropsOf, isDefaultPhoneTeam, isTeamAdminRole, selectedTeamStorageKey, useSelectedTeam } from "./index";

vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => ({}) }));
vi.mock("@/lib/records", async (original) => ({
  ...(await original<typeof import("@/lib/records")>()),
  fetchPhoneTeams: vi.fn(),
}));

const team = (id: string, phone: string | null = null): PhoneTeam => ({
  id,
  name: id,
  color: null,
  phone_number: phone,
  phone_number_friendly_name: null,
  role: "member",
});
const APP = appPropsOf("org-1", "user-1")!;
const KEY = "halvo-phone:selected-team:org-1:user-1";

function hooks(teams: PhoneTeam[], count = 1) {
  vi.mocked(records.fetchPhoneTeams).mockResolvedValue(teams);
  const client = new QueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  return Array.from({ length: count }, () => renderHook(() => useSelectedTeam(APP), { wrapper }));
}

beforeEach(() => localStorage.clear());

describe("identity and team tests", () => {
  it.each([
    ["org-1", "user-1", true],
    ["org-1", "", false],
    ["", "user-1", false],
    [null, null, false],
  ])("org %j and user %j give an identity: %s", (org, user, present) => {
    const p = appPropsOf(org, user);
    expect(!!p).toBe(present);
    if (p) expect(p.queryKey).toEqual(["phone", org, user]);
  });

  it.each([
    [undefined, true],
    ["", true],
    ["default-team__abc", true],
    ["default-team_", false],
    ["team-1", false],
  ])("%j is the personal scope: %s", (id, expected) => expect(isDefaultPhoneTeam(id)).toBe(expected));

  it.each([
    ["owner", true],
    ["admin", true],
    ["member", false],
    [null, false],
  ])("role %j administers: %s", (role, expected) => expect(isTeamAdminRole(role)).toBe(expected));

  it("keys the selection by organisation and user, with _ for a missing id", () => {
    expect(selectedTeamStorageKey("org-1", "user-1")).toBe(KEY);
    expect(selectedTeamStorageKey("", null)).toBe("halvo-phone:selected-team:_:_");
  });
});

describe("the selected team", () => {
  it("keeps a stored team the user belongs to", async () => {
    localStorage.setItem(KEY, "b");
    const [{ result }] = hooks([team("a", "+1"), team("b")]);
    await waitFor(() => expect(result.current.teams).toHaveLength(2));
    expect(result.current.selectedTeamId).toBe("b");
  });

  it("replaces a stored team the user left by the first with a number, leaving storage as it was", async () => {
    localStorage.setItem(KEY, "gone");
    const [{ result }] = hooks([team("a"), team("b", "+1")]);
    await waitFor(() => expect(result.current.selectedTeamId).toBe("b"));
    expect(localStorage.getItem(KEY)).toBe("gone");
  });

  it("without teams keeps whatever was stored", async () => {
    localStorage.setItem(KEY, "old");
    const [{ result }] = hooks([]);
    await waitFor(() => expect(records.fetchPhoneTeams).toHaveBeenCalled());
    expect(result.current.selectedTeamId).toBe("old");
  });

  it("a choice in one view reaches every view of the window, and is stored", async () => {
    const [one, two] = hooks([team("a", "+1"), team("b")], 2);
    await waitFor(() => expect(two.result.current.selectedTeamId).toBe("a"));
    act(() => one.result.current.setSelectedTeamId("b"));
    expect(two.result.current.selectedTeamId).toBe("b");
    expect(localStorage.getItem(KEY)).toBe("b");
    act(() => {
      window.dispatchEvent(new CustomEvent("halvo-phone:selected-team-changed", { detail: { userId: "other", orgUuid: "org-1", teamId: "a" } }));
    });
    expect(two.result.current.selectedTeamId).toBe("b");
    act(() => one.result.current.setSelectedTeamId(null));
    expect(localStorage.getItem(KEY)).toBeNull();
  });
});
