// A user of a test file's own with an organisation, a team it owns and the team's phone agent
// (the call script's steps, the forbidden expressions), seeded in the fake cloud's database.
import { seedPhoneUser as seed, type SeededPhoneUser } from "../../tests/fakes/cloud/seed.ts";
import { buildPhonePrompt, EMPTY_PHONE_AGENT_FORM, type CallStep } from "../src/lib/callscript/prompt";
import { cloud } from "./harness";

export async function seedPhoneUser(p: {
  user: string;
  email: string;
  /** Names the user's account, organisation and team. */
  label: string;
  agentTitle: string;
  steps: CallStep[];
  forbidden: string[];
}): Promise<SeededPhoneUser> {
  const { steps, ...rest } = p;
  return seed(cloud(), { ...rest, prompt: buildPhonePrompt({ ...EMPTY_PHONE_AGENT_FORM, steps }) });
}
