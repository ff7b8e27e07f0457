// Seeds the fake cloud for the desktop suite's document check: the default user's organisation
// and team, a phone agent with a nine-page PDF uploaded through the cloud's document service,
// and a finished call with that agent, which the history lists.
//   node --import tsx tests/e2e/docs-seed.mts CLOUD_PORT
import { FakeCloud } from "../fakes/cloud/client.ts";
import { makePdf } from "../fakes/cloud/src/pdf.ts";

const cloud = FakeCloud.attach(Number(process.argv[2]));
const { default_user_id: user, base_url: base } = await cloud.config();
await cloud.insert("accounts", { name: "Desk User", email: "tester@example.test", is_personal_account: true, primary_owner_user_id: user });
const [org] = await cloud.insert<{ id: string }>("accounts", { name: "Desk Org", is_personal_account: false, primary_owner_user_id: user });
await cloud.insert("accounts_memberships", { account_id: org!.id, user_id: user, account_role: "owner" });
const [team] = await cloud.insert<{ id: string }>("teams", { name: "Desk team", account_id: org!.id });
await cloud.insert("team_members", { team_id: team!.id, account_id: user, role: "owner" });
const [agent] = await cloud.insert<{ id: string }>("library", { title: "Desk agent", app: "phone", type: "prompt", user_id: user, org_uuid: org!.id, team_id: team!.id, prompt: "" });

const { access_token } = await cloud.svc<{ access_token: string }>("auth", "POST", "session", { user_id: user });
const form = new FormData();
form.set("file", new Blob([new Uint8Array(makePdf(Array.from({ length: 9 }, (_, i) => [`Desk page ${i + 1}`])))]), "Desk.pdf");
form.set("org_uuid", org!.id);
const { file_id } = (await (await fetch(`${base}/api/v1/files/upload`, { method: "POST", headers: { authorization: `Bearer ${access_token}` }, body: form })).json()) as { file_id: string };
await cloud.svc("docs", "POST", "finish", { file_id, status: "ready" });
await cloud.insert("library_phone_docs", { library_id: agent!.id, doc_id: file_id, position: 0 });
await cloud.insert("app_phone_sessions", {
  user_id: user,
  org_uuid: org!.id,
  team_id: team!.id,
  agent_id: agent!.id,
  status: "completed",
  direction: "outbound",
  to_number: "+33100000099",
  duration: 30,
  speech_analytics: { summary: "A short call." },
});
console.log("seeded");
