// The past call opened in the phone pages, for as long as the layout lives.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

interface PhoneContextValue {
  selectedPastCallId: string | null;
  selectedPastCallTeamId: string | null;
  setSelectedPastCallId: (callId: string | null, teamId?: string | null) => void;
}

const PhoneContext = createContext<PhoneContextValue | null>(null);

export function PhoneProvider({ children }: { children: ReactNode }) {
  const [callId, setCallId] = useState<string | null>(null);
  const [teamId, setTeamId] = useState<string | null>(null);
  const set = useCallback((id: string | null, team?: string | null) => {
    setCallId(id);
    setTeamId(id ? (team ?? null) : null);
  }, []);
  const value = useMemo(
    () => ({ selectedPastCallId: callId, selectedPastCallTeamId: teamId, setSelectedPastCallId: set }),
    [callId, teamId, set],
  );
  return <PhoneContext.Provider value={value}>{children}</PhoneContext.Provider>;
}

export function usePhoneContext(): PhoneContextValue {
  const v = useContext(PhoneContext);
  if (!v) throw new Error("usePhoneContext must be used within a PhoneProvider");
  return v;
}
