// The agent's documents during a call and on a past call, on the signed-in backend and the fake
// cloud: the files uploaded through the cloud's document service into its storage, read through
// signed addresses; the PDF viewer with its search keys; the citation chips that open a document
// at a page; a .docx shown as a link; the banner of failed documents and its Retry.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { makePdf } from "../../tests/fakes/cloud/src/pdf.ts";
import { cloud, openApp } from "./harness";
import { signInAs, startOwnBackend, type OwnBackend } from "./own-backend";
import { fileIds } from "./users";

// A user, an organisation and a backend of this file's own.
const USER = fileIds(import.meta.url).user();

let own: OwnBackend;
let org = "";
const docs: Record<"prices" | "notes" | "catalogue" | "broken1" | "broken2", string> = { prices: "", notes: "", catalogue: "", broken1: "", broken2: "" };

/** Nine pages; "tarif" on pages 2, 5 and 7. */
const PRICES = makePdf(Array.from({ length: 9 }, (_, i) => [`Price list, page ${i + 1}`, ...([1, 4, 6].includes(i) ? ["Le tarif du jour"] : [])]));
const CATALOGUE = makePdf(Array.from({ length: 9 }, (_, i) => [`Catalogue page ${i + 1}`]));

async function upload(name: string, bytes: Buffer, status: "ready" | "failed" = "ready"): Promise<string> {
  const { access_token } = await cloud().svc<{ access_token: string }>("auth", "POST", "session", { user_id: USER.id });
  const form = new FormData();
  form.set("file", new Blob([new Uint8Array(bytes)]), name);
  form.set("org_uuid", org);
  const answer = await fetch(`${cloud().baseUrl}/api/v1/files/upload`, { method: "POST", headers: { authorization: `Bearer ${access_token}` }, body: form });
  const { file_id } = (await answer.json()) as { file_id: string };
  await cloud().svc("docs", "POST", "finish", { file_id, status });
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
  // A past call with another agent, two of whose documents failed in the cloud.
  const [pastAgent] = await fake.insert<{ id: string }>("library", {
    title: "Past agent",
    app: "phone",
    type: "prompt",
    user_id: USER.id,
    org_uuid: org,
    team_id: team!.id,
    prompt: "",
  });
  docs.broken1 = await upload("Broken one.pdf", makePdf([["broken one"]]), "failed");
  docs.broken2 = await upload("Broken two.pdf", makePdf([["broken two"]]), "failed");
  await fake.insert("library_phone_docs", [
    { library_id: pastAgent!.id, doc_id: docs.prices, position: 0 },
    { library_id: pastAgent!.id, doc_id: docs.broken1, position: 1 },
    { library_id: pastAgent!.id, doc_id: docs.broken2, position: 2 },
  ]);
  await fake.insert("app_phone_sessions", {
    user_id: USER.id,
    org_uuid: org,
    team_id: team!.id,
    agent_id: pastAgent!.id,
    status: "completed",
    direction: "outbound",
    to_number: "+33100000055",
    duration: 42,
    transcription: [{ text: "bonjour", track: "outbound", timestamp: "2026-12-16T09:00:00Z" }],
    speech_analytics: { summary: "A short call." },
  });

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
  it("open in the PDF viewer by themselves and at the page a chip cites, search with Enter and Shift+Enter, a .docx as a link", async () => {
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
    await page.getByTestId("pdf-search").getByRole("button", { name: "Close" }).click();

    // The assistant cites the third document at page 7 and the second at page 1.
    await cloud().svc("agent", "POST", "script", { replies: [{ match: "docs-citations", deltas: ["Voir [src:3:7] ", "et [src:2:1]"] }] });
    await page.getByPlaceholder("Ask the agent for help…").fill("docs-citations: where are the prices?");
    await page.getByPlaceholder("Ask the agent for help…").press("Enter");
    await page.getByRole("button", { name: "Doc 3, p. 7" }).click();
    await expect.poll(() => viewer(page).getAttribute("data-file-id"), { timeout: 20_000 }).toBe(docs.catalogue);
    await expect.poll(() => pageField(page).inputValue(), { timeout: 20_000 }).toBe("7");
    await expect.poll(() => pagesInView(page), { timeout: 20_000 }).toContain(7);
    expect(await page.getByTestId("pdf-title").textContent()).toBe("Catalogue");

    // The second document is a .docx: no preview, a way out to the browser.
    await page.getByRole("button", { name: "Doc 2, p. 1" }).click();
    const docViewer = page.getByTestId("doc-viewer");
    await expect.poll(() => docViewer.textContent(), { timeout: 20_000 }).toContain("Preview not supported for .docx files.");
    // The signed address goes to a new window, which the desktop program hands to the browser.
    await page.evaluate(() => {
      const w = window as unknown as { __opened: unknown[][] };
      w.__opened = [];
      window.open = (...args: unknown[]) => (w.__opened.push(args), null);
    });
    await docViewer.getByRole("button", { name: "Open in browser" }).click();
    const [[url, target, features]] = await page.evaluate(() => (window as unknown as { __opened: string[][] }).__opened);
    expect([new URL(url!).pathname, target, features]).toEqual([`/storage/v1/object/sign/docs2_files/${docs.notes}.docx`, "_blank", "noopener,noreferrer"]);
  });
});

describe("the agent's documents on a past call", () => {
  it("show the banner of the two failed documents, whose Retry reprocesses only those", async () => {
    const page = await openApp({ path: "/phone/history", backend: own });
    await page.getByTestId("call-history-row").first().click();
    await page.getByTestId("past-call-view").waitFor({ timeout: 20_000 });
    await page.getByRole("tab", { name: "Documents" }).click();
    const banner = page.getByTestId("docs-status-banner");
    await expect.poll(() => banner.textContent(), { timeout: 20_000 }).toContain("2 Failed to process document");
    const before = (await cloud().svc<{ reprocessed: string[] }>("docs", "GET", "state")).reprocessed.length;
    await banner.getByRole("button", { name: "Retry" }).click();
    const mine = new Set(Object.values(docs));
    const sent = async () => (await cloud().svc<{ reprocessed: string[] }>("docs", "GET", "state")).reprocessed.slice(before).filter((id) => mine.has(id));
    await expect.poll(async () => (await sent()).sort(), { timeout: 20_000 }).toEqual([docs.broken1, docs.broken2].sort());
    // Reprocessing puts them back into processing, which the reloaded list shows.
    await expect.poll(() => banner.textContent(), { timeout: 20_000 }).toContain("Processing 2 documents…");
    expect(await sent()).toHaveLength(2);
  });
});
