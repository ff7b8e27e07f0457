// What the call's agent asks the dashboard to show, from the agent's current definition; a call
// without an agent, or with one that cannot be read, shows everything and lists nothing.
import { useMemo } from "react";
import { usePhoneAgent } from "@/lib/agents/queries";
import { EMPTY_PHONE_AGENT_FORM, parsePhonePrompt, type PhoneAgentForm } from "@/lib/callscript/prompt";

export function useDashboardSettings(agentId: string | null | undefined): PhoneAgentForm {
  const { data: agent } = usePhoneAgent(agentId);
  const prompt = agentId ? agent?.prompt : undefined;
  return useMemo(() => (Array.isArray(prompt) ? parsePhonePrompt(prompt) : EMPTY_PHONE_AGENT_FORM), [prompt]);
}
