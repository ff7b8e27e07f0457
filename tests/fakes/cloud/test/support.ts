// Starts one fake per test file and resets it before each test; the ids the database tests seed.
import { after, before, beforeEach } from "node:test";
import { FakeCloud } from "../client.ts";

export function useFake(opts: { db?: boolean; verbose?: boolean } = {}): { fake: FakeCloud; base: string } {
  const box = {} as { fake: FakeCloud; base: string };
  before(async () => {
    box.fake = await FakeCloud.start(opts);
    box.base = box.fake.baseUrl;
  });
  after(async () => {
    await box.fake?.stop();
  });
  beforeEach(async () => {
    await box.fake.reset();
  });
  return box;
}

/** The test user, another user, and organisation accounts of the database tests. */
export const ME = "11111111-1111-4111-8111-111111111111";
export const OTHER = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
export const PERSONAL = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
export const TEAM = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
export const FOREIGN = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

/** The user's personal and team organisations and another user's, with their memberships, and `more` of each. */
export async function seedAccounts(fake: FakeCloud, more: { accounts?: object[]; memberships?: object[] } = {}) {
  await fake.insert("accounts", [
    { id: PERSONAL, name: "Me", slug: "me", is_personal_account: true, primary_owner_user_id: ME },
    { id: TEAM, name: "Team", slug: "team", primary_owner_user_id: ME, theme: { primary: "#000", size: { n: 2 } } },
    { id: FOREIGN, name: "Foreign", slug: "foreign", primary_owner_user_id: OTHER },
    ...(more.accounts ?? []),
  ]);
  await fake.insert("accounts_memberships", [
    { account_id: PERSONAL, user_id: ME, account_role: "owner" },
    { account_id: TEAM, user_id: ME, account_role: "owner" },
    { account_id: FOREIGN, user_id: OTHER, account_role: "owner" },
    ...(more.memberships ?? []),
  ]);
}
