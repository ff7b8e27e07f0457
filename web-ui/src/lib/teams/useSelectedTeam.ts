// The team selected in this window, remembered per organisation and user in local storage; every
// view of the window follows a change at once.
import { useCallback, useEffect, useMemo, useState } from "react";
import type { PhoneTeam } from "@/lib/records";
import type { AppProps } from "./identity";
import { usePhoneTeams } from "./usePhoneTeams";

export const SELECTED_TEAM_EVENT = "halvo-phone:selected-team-changed";

export interface SelectedTeamChange {
  userId: string;
  orgUuid: string;
  teamId: string | null;
}

export function selectedTeamStorageKey(orgUuid: string | null | undefined, userId: string | null | undefined): string {
  return `halvo-phone:selected-team:${orgUuid || "_"}:${userId || "_"}`;
}

function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** The stored id when it is one of the teams; else the first team with a number, else the first. */
export function effectiveTeamId(teams: readonly PhoneTeam[], stored: string | null | undefined): string | null {
  if (stored && teams.some((t) => t.id === stored)) return stored;
  return (teams.find((t) => t.phone_number) ?? teams[0])?.id ?? null;
}

export function useSelectedTeam(appProps?: AppProps) {
  const orgUuid = appProps?.orgUuid ?? "";
  const userId = appProps?.userId ?? "";
  const key = selectedTeamStorageKey(orgUuid, userId);
  const { data: teams, isLoading } = usePhoneTeams(appProps);
  const [stored, setStored] = useState<{ key: string; id: string | null }>(() => ({ key, id: readStored(key) }));
  const current = stored.key === key ? stored.id : readStored(key);
  useEffect(() => {
    if (stored.key !== key) setStored({ key, id: readStored(key) });
  }, [key, stored.key]);

  useEffect(() => {
    const onChange = (e: Event) => {
      const d = (e as CustomEvent<SelectedTeamChange>).detail;
      if (d && d.userId === userId && d.orgUuid === orgUuid) setStored({ key, id: d.teamId });
    };
    window.addEventListener(SELECTED_TEAM_EVENT, onChange);
    return () => window.removeEventListener(SELECTED_TEAM_EVENT, onChange);
  }, [key, userId, orgUuid]);

  const setSelectedTeamId = useCallback(
    (teamId: string | null | undefined) => {
      const id = teamId || null;
      try {
        if (id) window.localStorage.setItem(key, id);
        else window.localStorage.removeItem(key);
      } catch {
        /* the selection still holds for this window */
      }
      const detail: SelectedTeamChange = { userId, orgUuid, teamId: id };
      window.dispatchEvent(new CustomEvent(SELECTED_TEAM_EVENT, { detail }));
      setStored({ key, id });
    },
    [key, userId, orgUuid],
  );

  const selectedTeamId = useMemo(() => (teams.length ? effectiveTeamId(teams, current) : current), [teams, current]);
  return { teams, selectedTeamId, setSelectedTeamId, isLoading };
}
