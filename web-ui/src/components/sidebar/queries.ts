// The account data of the side bar's menus: the workspaces, the profile and the credits.
import { useQuery } from "@tanstack/react-query";
import { useHalvoAuthStatus } from "@/lib/api/account";
import { apiRequest } from "@/lib/api/client";
import { queryKeys } from "@/lib/api/query";
import type { Credits } from "./credits";

export interface Workspace {
  id: string;
  name?: string | null;
  picture_url?: string | null;
}

export interface OrganisationList {
  personal_account: Workspace | null;
  organisations: Workspace[];
  active_org_id: string | null;
}

export interface Profile {
  first_name?: string | null;
  last_name?: string | null;
  email?: string | null;
  picture_url?: string | null;
}

export function useOrganisationList() {
  return useQuery({
    queryKey: queryKeys.organisations,
    queryFn: () => apiRequest<OrganisationList>("/api/halvo/organisations"),
    staleTime: 60_000,
  });
}

export function useProfile() {
  return useQuery({
    queryKey: queryKeys.profile,
    queryFn: () => apiRequest<Profile>("/api/halvo/profile"),
    staleTime: 30_000,
  });
}

export function useCredits() {
  const { data: status } = useHalvoAuthStatus();
  return useQuery({
    queryKey: queryKeys.credits,
    queryFn: () => apiRequest<{ credits?: Credits }>("/api/halvo/credits"),
    staleTime: 120_000,
    enabled: status?.authenticated === true,
  });
}

/** The organisations one can switch to: not the personal account, each id once. */
export function switchable(list: OrganisationList | undefined): Workspace[] {
  if (!list) return [];
  const personal = list.personal_account?.id;
  const seen = new Set<string>();
  return (list.organisations ?? []).filter((o) => {
    if (o.id === personal || seen.has(o.id)) return false;
    seen.add(o.id);
    return true;
  });
}

/** The display name of a profile: first and last name, or null when both are empty. */
export function displayName(p: Profile | undefined): string | null {
  const name = [p?.first_name, p?.last_name].filter((x) => x && x.trim()).join(" ");
  return name || null;
}
