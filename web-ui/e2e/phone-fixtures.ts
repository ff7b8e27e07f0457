// A user of a test file's own with an organisation, a team it owns and the team's phone agent
// (the call script's steps, the forbidden expressions), seeded in the fake cloud's database.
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
}): Promise<{ org: string; team: string; agentId: string }> {
  const fake = cloud();
  await fake.insert("accounts", { name: `${p.label} User`, email: p.email, is_personal_account: true, primary_owner_user_id: p.user });
  const [org] = await fake.insert<{ id: string }>("accounts", { name: `${p.label} Org`, is_personal_account: false, primary_owner_user_id: p.user });
  await fake.insert("accounts_memberships", { account_id: org!.id, user_id: p.user, account_role: "owner" });
  const [team] = await fake.insert<{ id: string }>("teams", { name: `${p.label} team`, account_id: org!.id });
  await fake.insert("team_members", { team_id: team!.id, account_id: p.user, role: "owner" });
  const [agent] = await fake.insert<{ id: string }>("library", {
    title: p.agentTitle,
    app: "phone",
    type: "prompt",
    user_id: p.user,
    org_uuid: org!.id,
    team_id: team!.id,
    editable: true,
    prompt: buildPhonePrompt({ ...EMPTY_PHONE_AGENT_FORM, steps: p.steps }),
  });
  await fake.insert("app_phone_team_settings", { team_id: team!.id, org_uuid: org!.id, default_agent_id: agent!.id, forbidden_expressions: p.forbidden });
  return { org: org!.id, team: team!.id, agentId: agent!.id };
}
