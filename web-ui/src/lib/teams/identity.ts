// The identity every phone screen works for: the active organisation and the signed-in user.
import { useMemo } from "react";
import { useHalvoAuthStatus, useHalvoOrganisation } from "@/lib/api/account";

export interface AppProps {
  orgUuid: string;
  userId: string;
  /** ["phone", orgUuid, userId]: the keys of the call history and call detail queries begin with it. */
  queryKey: readonly ["phone", string, string];
}

/** The identity of two ids; absent unless both are non-empty. */
export function appPropsOf(orgUuid: string | null | undefined, userId: string | null | undefined): AppProps | undefined {
  if (!orgUuid || !userId) return undefined;
  return { orgUuid, userId, queryKey: ["phone", orgUuid, userId] };
}

export function useAppProps(): { appProps: AppProps | undefined; isLoading: boolean } {
  const org = useHalvoOrganisation();
  const status = useHalvoAuthStatus();
  const orgUuid = org.data?.organisation?.id ?? "";
  const userId = status.data?.user_id ?? "";
  const appProps = useMemo(() => appPropsOf(orgUuid, userId), [orgUuid, userId]);
  return { appProps, isLoading: org.isLoading || status.isLoading };
}
