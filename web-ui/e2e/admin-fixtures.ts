// The organisation, teams and people the team-administration and settings tests work on, seeded
// once in the shared fake cloud, and a backend of the file's own signed in as ADMIN (no other
// test's user belongs to this organisation).
import { cloud } from "./harness";
import { startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

const IDS = fileIds(import.meta.url);
const person = (role: string, name: string) => ({ id: IDS.user(role).id, name, email: IDS.user(role).email });
export const ADMIN = person("alex", "Alex Admin");
const USER_ID = ADMIN.id;

export const ORG = IDS.id("org");
export const OWNER = IDS.user("owner").id;
export const TEAMS = {
  sales: IDS.id("sales"),
  support: IDS.id("support"),
  ops: IDS.id("ops"),
};
export const PEOPLE = {
  bob: person("bob", "Bob Martin"),
  carol: person("carol", "Carol Diaz"),
  dave: person("dave", "Dave Outsider"),
  erin: person("erin", "Erin Owner"),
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
  await cloud().svc("auth", "POST", "user", IDS.user("alex"));
  const headers = { Accept: "application/json", "X-Halvo-Zadaz-Token": own.token };
  const { url } = (await (await fetch(`${own.url}/api/halvo/authorize`, { headers })).json()) as { url: string };
  const page = await fetch(`${url}&login_hint=${ADMIN.id}`, { redirect: "manual" });
  await fetch(page.headers.get("location")!, { redirect: "manual" });
  const status = (await (await fetch(`${own.url}/api/halvo/status`, { headers })).json()) as { user_id?: string };
  if (status.user_id !== ADMIN.id) throw new Error(`signed in as ${status.user_id}, not the admin`);
  return own;
}
