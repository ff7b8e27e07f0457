import { describe, expect, it } from "vitest";
import {
  DEFAULT_TITLE,
  deriveTitle,
  formatTranscription,
  mapServerList,
  mergeConversations,
  pruneLocal,
  type Conversation,
  type DisplayMessage,
} from "./model";

const msg = (role: DisplayMessage["role"], text: string, images?: number): DisplayMessage => ({
  id: `${role}-${text}`,
  role,
  parts: [{ type: "text", text }],
  ...(images ? { metadata: { images: Array.from({ length: images }, () => ({})) } } : {}),
});
const conv = (id: string, updated: number, extra: Partial<Conversation> = {}): Conversation => ({
  id,
  title: DEFAULT_TITLE,
  messages: [],
  createdAt: new Date(updated),
  updatedAt: new Date(updated),
  ...extra,
});

describe("deriveTitle", () => {
  it.each([
    [[msg("user", "x".repeat(45))], `${"x".repeat(40)}...`],
    [[msg("user", "x".repeat(40))], "x".repeat(40)],
    [[msg("user", "", 1)], "📷 Image"],
    [[msg("user", "", 3)], "📷 Images"],
    [[msg("user", "y".repeat(50), 1)], `📷 ${"y".repeat(37)}...`],
    [[msg("assistant", "## **Bold** _it_\nnext")], "Bold    it  next"],
    [[], DEFAULT_TITLE],
  ])("%#", (messages, title) => {
    expect(deriveTitle(messages)).toBe(title);
  });
});

describe("the list", () => {
  it("maps server rows, with the default title and now for bad times", () => {
    const [a] = mapServerList({ conversations: [{ id: "a", title: "", updated_at: "nonsense", project_id: "p" }] });
    expect(a.title).toBe(DEFAULT_TITLE);
    expect(a.projectId).toBe("p");
    expect(Math.abs(a.updatedAt.getTime() - Date.now())).toBeLessThan(5_000);
    expect(() => mapServerList({ rows: [] })).toThrow();
  });

  it("puts local-only conversations among the server's, newest first, with local titles", () => {
    const server = [conv("s1", 1_000), conv("s2", 3_000, { title: "Kept" })];
    const local = [conv("l1", 2_000), conv("s1", 1_000)];
    const shown = mergeConversations(server, local, { s1: [msg("user", "Hello there")], s2: [msg("user", "x")] });
    expect(shown.map((c) => [c.id, c.title])).toEqual([
      ["s2", "Kept"],
      ["l1", DEFAULT_TITLE],
      ["s1", "Hello there"],
    ]);
  });

  it("prunes old empty local conversations once the server list has some", () => {
    const now = 100_000;
    const local = [conv("fresh", now - 1_000), conv("old", now - 31_000), conv("talked", now - 60_000), conv("s1", 0)];
    const kept = pruneLocal([conv("s1", 0)], local, { talked: [msg("user", "x")] }, now);
    expect(kept.map((c) => c.id)).toEqual(["fresh", "talked", "s1"]);
    expect(pruneLocal([], local, {}, now)).toBe(local);
  });
});

describe("formatTranscription", () => {
  it("quotes each line, with time stamps", () => {
    expect(formatTranscription("  \n")).toBe("🎙️ *(parole detectee)*");
    expect(formatTranscription("[10:42] bonjour\n\n  merci  \n[10:43:05]   au revoir")).toBe(
      "🎙️ **Parole detectee**\n\n> 🕐 `10:42` — *bonjour*\n> *merci*\n> 🕐 `10:43:05` — *au revoir*",
    );
  });
});
