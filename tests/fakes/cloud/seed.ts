// Seeding the fake's database with a phone user: a personal account, an organisation it owns, a
// team of that organisation it owns, and the team's phone agent (its call script given as the
// library's `prompt` text) with the team's forbidden expressions. The browser tests and
// `make run-local` seed through this one routine.
import type { FakeCloud } from "./client.ts";

export interface PhoneUserSeed {
  user: string;
  email: string;
  /** Names the user's account, organisation and team. */
  label: string;
  agentTitle: string;
  /** The agent's call script as the library stores it (its `prompt` column). */
  prompt: unknown;
  forbidden: string[];
}

export interface SeededPhoneUser {
  org: string;
  team: string;
  agentId: string;
}

export async function seedPhoneUser(fake: FakeCloud, p: PhoneUserSeed): Promise<SeededPhoneUser> {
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
    prompt: p.prompt,
  });
  await fake.insert("app_phone_team_settings", { team_id: team!.id, org_uuid: org!.id, default_agent_id: agent!.id, forbidden_expressions: p.forbidden });
  return { org: org!.id, team: team!.id, agentId: agent!.id };
}
