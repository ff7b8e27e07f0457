// The agent's documents during a call, on the signed-in backend and the fake cloud: the files
// uploaded through the cloud's document service into its storage, read through signed
// addresses; the PDF viewer with its search keys; the citation chips that open a document at
// a page; a .docx shown as a link.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { makePdf } from "../../tests/fakes/cloud/src/pdf.ts";
import { cloud, openApp } from "./harness";
import { signInAs, startOwnBackend, type OwnBackend } from "./own-backend";

// A user, an organisation and a backend of this file's own.
const USER = { id: "55555555-5555-4555-8555-555555555555", email: "docs@example.test", username: "docs" };

let own: OwnBackend;
let org = "";
const docs: Record<"prices" | "notes" | "catalogue", string> = { prices: "", notes: "", catalogue: "" };

/** Nine pages; "tarif" on pages 2, 5 and 7. */
const PRICES = makePdf(Array.from({ length: 9 }, (_, i) => [`Price list, page ${i + 1}`, ...([1, 4, 6].includes(i) ? ["Le tarif du jour"] : [])]));
const CATALOGUE = makePdf(Array.from({ length: 9 }, (_, i) => [`Catalogue page ${i + 1}`]));

async function upload(name: string, bytes: Buffer): Promise<string> {
  const { access_token } = await cloud().svc<{ access_token: string }>("auth", "POST", "session", { user_id: USER.id });
  const form = new FormData();
  form.set("file", new Blob([new Uint8Array(bytes)]), name);
  form.set("org_uuid", org);
  const answer = await fetch(`${cloud().baseUrl}/api/v1/files/upload`, { method: "POST", headers: { authorization: `Bearer ${access_token}` }, body: form });
  const { file_id } = (await answer.json()) as { file_id: string };
  await cloud().svc("docs", "POST", "finish", { file_id, status: "ready" });
  return file_id;
}

beforeAll(async () => {
  const fake = cloud();
  await fake.svc("auth", "POST", "user", USER);
  await fake.insert("accounts", { name: "Docs User", email: USER.email, is_personal_account: true, primary_owner_user_id: USER.id });
  const [o] = await fake.insert<{ id: string }>("accounts", { name: "Docs Org", is_personal_account: false, primary_owner_user_id: USER.id });
  org = o!.id;
  await fake.insert("accounts_memberships", { account_id: org, user_id: USER.id, account_role: "owner" });
  const [team] = await fake.insert<{ id: string }>("teams", { name: "Docs team", account_id: org });
  await fake.insert("team_members", { team_id: team!.id, account_id: USER.id, role: "owner" });
  const [agent] = await fake.insert<{ id: string }>("library", {
    title: "Docs agent",
    app: "phone",
    type: "prompt",
    user_id: USER.id,
    org_uuid: org,
    team_id: team!.id,
    editable: true,
    prompt: "",
  });
  await fake.insert("app_phone_team_settings", { team_id: team!.id, org_uuid: org, default_agent_id: agent!.id });
  docs.prices = await upload("Price list.pdf", PRICES);
  docs.notes = await upload("Notes.docx", Buffer.from("PK\u0003\u0004 notes"));
  docs.catalogue = await upload("Catalogue.pdf", CATALOGUE);
  await fake.insert("library_phone_docs", [
    { library_id: agent!.id, doc_id: docs.prices, position: 0 },
    { library_id: agent!.id, doc_id: docs.notes, position: 1 },
    { library_id: agent!.id, doc_id: docs.catalogue, position: 2 },
  ]);
  own = await startOwnBackend("d0".repeat(32));
  await signInAs(own, USER);
});
afterAll(async () => {
  await own?.stop();
});

const viewer = (page: Page) => page.getByTestId("pdf-viewer");
const pageField = (page: Page) => viewer(page).getByLabel("Page", { exact: true });

/** The 1-based pages of the shown PDF that are at least partly in view. */
async function pagesInView(page: Page): Promise<number[]> {
  return page.getByTestId("pdf-pages").evaluate((el) => {
    const view = el.getBoundingClientRect();
    return Array.from(el.querySelectorAll<HTMLElement>("[data-page-number]"))
      .filter((p) => {
        const r = p.getBoundingClientRect();
        return r.bottom > view.top && r.top < view.bottom;
      })
      .map((p) => Number(p.dataset.pageNumber));
  });
}

async function startCall(): Promise<Page> {
  const page = await openApp({ path: "/phone", backend: own });
  const start = page.getByRole("button", { name: /Start recording/ });
  await start.waitFor({ timeout: 30_000 });
  await start.click();
  await page.getByTestId("active-call-view").waitFor({ timeout: 20_000 });
  return page;
}

describe("the agent's documents in a call", () => {
  it("open by themselves in the PDF viewer, whose search steps with Enter and Shift+Enter", async () => {
    const page = await startCall();
    // The documents tab opens on the first document; no processing banner during a call.
    await expect.poll(() => viewer(page).getAttribute("data-file-id"), { timeout: 20_000 }).toBe(docs.prices);
    await expect.poll(() => page.getByTestId("pdf-page-count").textContent(), { timeout: 20_000 }).toBe("9");
    expect(await page.getByTestId("docs-status-banner").count()).toBe(0);
    await page.locator("[data-page-number='1'] canvas[data-rendered]").waitFor({ timeout: 20_000 });

    await viewer(page).getByRole("button", { name: "Search" }).click();
    const field = page.getByPlaceholder("Enter to search");
    await field.fill("TARIF");
    const counter = page.getByTestId("pdf-search-counter");
    const expectAt = async (count: string, pageNumber: string) => {
      await expect.poll(() => counter.textContent(), { timeout: 10_000 }).toBe(count);
      await expect.poll(() => pageField(page).inputValue()).toBe(pageNumber);
    };
    await field.press("Enter");
    await expectAt("1 / 3", "2");
    await field.press("Enter");
    await expectAt("2 / 3", "5");
    expect(await pagesInView(page)).toContain(5);
    await field.press("Shift+Enter");
    await expectAt("1 / 3", "2");
    await field.press("Shift+Enter");
    await expectAt("3 / 3", "7");
    // A changed word is searched again by the next Enter.
    await field.fill("catalogue");
    await field.press("Enter");
    await expectAt("0 / 0", "7");
  });
});
