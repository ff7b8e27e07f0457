import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { buildPhonePrompt, EMPTY_PHONE_AGENT_FORM } from "@/lib/callscript/prompt";
import { eqOf, fakeDb } from "./fake-db";
import { agentDocsOf, docState, parseDocStatus, pickRecordingAgent, readRecordingAgentId } from "./queries";
import { runSpeechAnalysis } from "./speechAnalysis";

afterEach(() => vi.unstubAllGlobals());

describe("documents of an agent", () => {
  it.each<[string, unknown, { isProcessing: boolean; isFailed: boolean }]>([
    ["no status", null, { isProcessing: false, isFailed: false }],
    ["a status without a text status", { step: "ocr", progress: 3 }, { isProcessing: false, isFailed: false }],
    ["a failed step", { step: "ocr", status: "failed" }, { isProcessing: false, isFailed: true }],
    ["a running step", { step: "ocr", status: "running", progress: 40 }, { isProcessing: true, isFailed: false }],
    ["another step completed", { step: "ocr", status: "completed" }, { isProcessing: true, isFailed: false }],
    ["the version check completed", { step: "version_check", status: "completed" }, { isProcessing: false, isFailed: false }],
  ])("%s", (_, stored, state) => {
    expect(docState(parseDocStatus(stored))).toEqual(state);
  });

  it("drops links to missing documents, fills defaults and keeps position order", () => {
    const doc = (id: string, extra = {}) => ({ id, title: id, file_type: null, filename: `${id}.pdf`, size: 1, num_pages: 2, status: null, ...extra });
    const docs = agentDocsOf([
      { doc_id: "b", position: 1, doc: doc("b", { file_type: "docx", status: { status: "failed" } }) },
      { doc_id: "gone", position: 2, doc: null },
      { doc_id: "a", position: null, doc: doc("a") },
    ]);
    expect(docs.map((d) => [d.id, d.position, d.file_type, d.isFailed])).toEqual([
      ["b", 1, "docx", true],
      ["a", 2, "pdf", false],
    ]);
    expect(docs[0]!.status).toEqual({ step: "", status: "failed", progress: 0, message: "" });
  });
});

describe("the agent of a new recording", () => {
  const rows = [
    { team_id: "t-new", default_agent_id: null, updated_at: "2026-12-16T10:00:00Z" },
    { team_id: "t-mid", default_agent_id: "agent-mid", updated_at: "2026-12-15T10:00:00Z" },
    { team_id: "t-old", default_agent_id: "agent-old", updated_at: "2026-12-14T10:00:00Z" },
  ];
  it.each([
    ["t-old", "agent-old"],
    ["t-new", "agent-mid"],
    [null, "agent-mid"],
    ["t-elsewhere", "agent-mid"],
  ])("selected team %s gives %s", (team, agent) => {
    expect(pickRecordingAgent(rows, team)).toBe(agent);
  });

  it("reads only the teams of the organisation, newest settings first", async () => {
    const db = fakeDb((q) => {
      if (q.table === "team_members")
        return {
          data: [
            { team_id: "t1", team: { id: "t1", account_id: "org" } },
            { team_id: "t2", team: { id: "t2", account_id: "other-org" } },
            { team_id: "t3", team: null },
          ],
        };
      return { data: [{ team_id: "t1", default_agent_id: "agent-1", updated_at: "x" }] };
    });
    await expect(readRecordingAgentId(db.client, "user", "org", null)).resolves.toBe("agent-1");
    const settings = db.queries[1]!;
    expect(settings.filters).toEqual([["in", "team_id", ["t1"]]]);
    expect(settings.order).toEqual(["updated_at", false]);
    const none = fakeDb(() => ({ data: [{ team_id: "t2", team: { id: "t2", account_id: "other-org" } }] }));
    await expect(readRecordingAgentId(none.client, "user", "org", null)).resolves.toBeNull();
    expect(none.queries).toHaveLength(1);
  });
});

describe("runSpeechAnalysis", () => {
  const prompt = buildPhonePrompt({ ...EMPTY_PHONE_AGENT_FORM, speechInstructions: "S", summaryInstructions: "U", emailInstructions: "E" });
  const transcript = [
    { text: "bonjour", track: "outbound" as const, timestamp: "2026-12-16T10:00:01Z" },
    { text: "oui", track: "inbound" as const, timestamp: "2026-12-16T10:00:02Z" },
  ];

  function run(opts: { agentId: string | null; writeFails?: boolean; answer?: Response }) {
    const bodies: unknown[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit) => {
        expect(url).toMatch(/\/api\/phone\/analyze$/);
        bodies.push(JSON.parse(String(init.body)));
        return opts.answer ?? new Response(JSON.stringify({ summary: "ok", positive_points: [] }));
      }),
    );
    const db = fakeDb((q) =>
      q.op === "select" ? { data: { prompt } } : opts.writeFails ? { error: { message: "denied" } } : {},
    );
    const queryClient = new QueryClient();
    const invalidate = vi.spyOn(queryClient, "invalidateQueries").mockResolvedValue();
    const done = runSpeechAnalysis({
      db: db.client,
      sessionId: "call-1",
      agentId: opts.agentId,
      duration: 12,
      transcript,
      queryKey: ["phone", "org", "user"],
      orgUuid: "org",
      queryClient,
    });
    return { done, bodies, db, invalidate };
  }

  it("sends both tracks with the agent's guidelines and no language, stores the whole answer, reloads the views", async () => {
    const { done, bodies, db, invalidate } = run({ agentId: "agent-1" });
    await done;
    expect(bodies).toEqual([
      { transcript, duration: 12, speech_instructions: "S", summary_instructions: "U", email_instructions: "E" },
    ]);
    const write = db.queries.find((q) => q.op === "update")!;
    expect(write.values).toEqual({ speech_analytics: { summary: "ok", positive_points: [] } });
    expect(eqOf(write, "id")).toBe("call-1");
    expect(invalidate.mock.calls.map((c) => c[0]!.queryKey)).toEqual([
      ["phone", "org", "user", "phone-sessions"],
      ["phone", "org", "user", "org", "phone-call-details", "call-1"],
    ]);
  });

  it.each([
    ["without an agent, empty guidelines", { agentId: null }, undefined],
    ["a refused write is logged as not stored", { agentId: null, writeFails: true }, ["[runSpeechAnalysis] persist failed", "denied"]],
    [
      "an error answer is logged, nothing is stored",
      { agentId: "agent-1", answer: new Response(JSON.stringify({ detail: "model down" }), { status: 502 }) },
      ["[runSpeechAnalysis] failed", expect.objectContaining({ message: "model down" })],
    ],
  ] as const)("%s", async (_, opts, logged) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { done, bodies, db, invalidate } = run(opts);
    // It resolves (never rejects), saying whether the answer was stored.
    await expect(done).resolves.toBe(!logged);
    if (!opts.agentId) expect(bodies[0]).toMatchObject({ speech_instructions: "", summary_instructions: "", email_instructions: "" });
    if (logged) {
      expect(error).toHaveBeenCalledWith(...logged);
      expect(invalidate).not.toHaveBeenCalled();
      if ("answer" in opts) expect(db.queries.some((q) => q.op === "update")).toBe(false);
    } else {
      expect(error).not.toHaveBeenCalled();
    }
  });
});
