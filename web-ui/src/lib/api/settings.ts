// The backend's user settings (GET /settings), shared through the query cache.
import { useQuery } from "@tanstack/react-query";
import { apiRequest } from "./client";
import { queryKeys } from "./query";

export interface Settings {
  language?: string | null;
  [key: string]: unknown;
}

export function useSettings() {
  return useQuery({ queryKey: queryKeys.settings, queryFn: () => apiRequest<Settings>("/settings") });
}
