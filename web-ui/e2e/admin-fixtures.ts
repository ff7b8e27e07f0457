// The organisation, teams and people the team-administration and settings tests work on, seeded
// once in the shared fake cloud, and a backend of the file's own signed in as ADMIN (no other
// test's user belongs to this organisation).
import { cloud } from "./harness";
import { startOwnBackend, type OwnBackend } from "./own-backend";

export const ADMIN = { id: "0a000000-0000-4000-8000-0000000000aa", name: "Alex Admin", email: "alex@example.test" };
const USER_ID = ADMIN.id;

export const ORG = "0a000000-0000-4000-8000-000000000001";
export const OWNER = "0a000000-0000-4000-8000-0000000000f0";
export const TEAMS = {
  sales: "0a000000-0000-4000-8000-0000000000a1",
  support: "0a000000-0000-4000-8000-0000000000a2",
  ops: "0a000000-0000-4000-8000-0000000000a3",
};
export const PEOPLE = {
  bob: { id: "0a000000-0000-4000-8000-0000000000b0", name: "Bob Martin", email: "bob@example.test" },
  carol: { id: "0a000000-0000-4000-8000-0000000000c0", name: "Carol Diaz", email: "carol@example.test" },
  dave: { id: "0a000000-0000-4000-8000-0000000000d0", name: "Dave Outsider", email: "dave@example.test" },
  erin: { id: "0a000000-0000-4000-8000-0000000000e0", name: "Erin Owner", email: "erin@example.test" },
};

let seeded: Promise<void> | undefined;

/** ADMIN belongs to the organisation ORG: owner of Sales (with a number), admin of Support,
 * member of Ops. Bob and Erin are in Sales (Erin as its other owner), Carol only in the
 * organisation, Dave in neither. */
export function seedTeams(): Promise<void> {
  seeded ??= (async () => {
    const fake = cloud();
    const people = [ADMIN, ...Object.values(PEOPLE)].map((p) => ({ id: p.id, name: p.name, email: p.email, is_personal_account: true, primary_owner_user_id: p.id, slug: `p-${p.id}` }));
    await fake.insert("accounts", [...people, { id: ORG, name: "Zadaz Org", slug: "zadaz-org", is_personal_account: false, primary_owner_user_id: OWNER, email: null }]);
    await fake.insert("accounts_memberships", [
      { account_id: ORG, user_id: USER_ID, account_role: "member" },
      { account_id: ORG, user_id: PEOPLE.bob.id, account_role: "member" },
      { account_id: ORG, user_id: PEOPLE.carol.id, account_role: "member" },
      { account_id: ORG, user_id: PEOPLE.erin.id, account_role: "member" },
    ]);
    await fake.insert("teams", [
      { id: TEAMS.sales, name: "Sales", color: "#22c55e", account_id: ORG },
      { id: TEAMS.support, name: "Support", color: null, account_id: ORG },
      { id: TEAMS.ops, name: "Ops", color: "#64748b", account_id: ORG },
    ]);
    await fake.insert("team_members", [
      { team_id: TEAMS.support, account_id: USER_ID, role: "admin" },
      { team_id: TEAMS.sales, account_id: USER_ID, role: "owner" },
      { team_id: TEAMS.ops, account_id: USER_ID, role: "member" },
      { team_id: TEAMS.sales, account_id: PEOPLE.bob.id, role: "member" },
      { team_id: TEAMS.sales, account_id: PEOPLE.erin.id, role: "owner" },
    ]);
    await fake.insert("app_phone_team_settings", [{ team_id: TEAMS.sales, org_uuid: ORG, phone_number: "+33100000000", phone_number_friendly_name: "Paris desk" }]);
  })();
  return seeded;
}

/** A backend of its own, signed in as ADMIN through the account service's sign-in page. */
export async function startAdminBackend(): Promise<OwnBackend> {
  const own = await startOwnBackend("ad".repeat(32));
  await cloud().svc("auth", "POST", "user", { id: ADMIN.id, email: ADMIN.email, username: "alex" });
  const headers = { Accept: "application/json", "X-Halvo-Zadaz-Token": own.token };
  const { url } = (await (await fetch(`${own.url}/api/halvo/authorize`, { headers })).json()) as { url: string };
  const page = await fetch(`${url}&login_hint=${ADMIN.id}`, { redirect: "manual" });
  await fetch(page.headers.get("location")!, { redirect: "manual" });
  const status = (await (await fetch(`${own.url}/api/halvo/status`, { headers })).json()) as { user_id?: string };
  if (status.user_id !== ADMIN.id) throw new Error(`signed in as ${status.user_id}, not the admin`);
  return own;
}
