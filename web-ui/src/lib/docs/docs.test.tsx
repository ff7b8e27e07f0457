import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { findMatches, matchCounter, stepMatch, type TextRun } from "./pdfSearch";
import { buildViewerFiles, storagePath, useDocSignedUrl } from "./storage";

const db = vi.hoisted(() => ({ client: null as unknown }));
vi.mock("@/lib/api/supabase", () => ({ useSupabase: () => db.client }));

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("document files", () => {
  it.each([
    ["pdf", "d1"],
    [".PDF", "d1"],
    [null, "d1"],
    ["", "d1"],
    ["DOCX", "d1.docx"],
    [".png", "d1.png"],
  ])("a document of type %j is stored at %s", (type, path) => {
    expect(storagePath("d1", type)).toBe(path);
  });

  it("gives the viewer one entry per id in the asked order, a missing row as a bare PDF", () => {
    const urls = new Map([
      ["a", "https://s/a"],
      ["b.docx", "https://s/b.docx"],
      ["b.preview", "https://s/b.preview"],
      ["c", "https://s/c"],
    ]);
    const rows = [
      { id: "b", title: "Notes", filename: "notes.docx", file_type: "docx", num_pages: 2 },
      { id: "a", title: "Prices", filename: "prices.pdf", file_type: "pdf", num_pages: null },
    ];
    expect(buildViewerFiles(["c", "a", "b"], rows, urls).map((f) => [f.id, f.title, f.num_pages, f.signedUrl, f.previewUrl])).toEqual([
      ["c", null, 0, "https://s/c", null],
      ["a", "Prices", 0, "https://s/a", null],
      ["b", "Notes", 2, "https://s/b.docx", "https://s/b.preview"],
    ]);
  });

  it("reuses a signed address until a minute before it expires, then signs again", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const t0 = new Date("2026-12-16T10:00:00Z").getTime();
    vi.setSystemTime(t0);
    const sign = vi.fn(async (path: string, expiresIn: number) => ({ data: { signedUrl: `https://s/${path}?e=${expiresIn}&n=${sign.mock.calls.length}` }, error: null }));
    db.client = { storage: { from: (bucket: string) => (bucket === "docs2_files" ? { createSignedUrl: sign } : null) } };
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
    const read = async () => {
      const { result, unmount } = renderHook(() => useDocSignedUrl("d1", "DOCX"), { wrapper });
      await waitFor(() => expect(result.current.isFetching).toBe(false));
      unmount();
      return result.current.data;
    };

    expect(await read()).toBe("https://s/d1.docx?e=1800&n=1");
    vi.setSystemTime(t0 + 1739_000);
    expect(await read()).toBe("https://s/d1.docx?e=1800&n=1");
    vi.setSystemTime(t0 + 1741_000);
    expect(await read()).toBe("https://s/d1.docx?e=1800&n=2");
    expect(sign).toHaveBeenCalledTimes(2);
  });

  it("yields no address when storage refuses, and says why", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    db.client = { storage: { from: () => ({ createSignedUrl: async () => ({ data: null, error: { message: "Object not found" } }) }) } };
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
    const { result } = renderHook(() => useDocSignedUrl("d2", "pdf"), { wrapper });
    await waitFor(() => expect(result.current.isSuccess).toBe(true));
    expect(result.current.data).toBeNull();
    expect(warn).toHaveBeenCalledWith("[useDocSignedUrl]", "Object not found", "d2");
  });
});

describe("search in a PDF", () => {
  const run = (str: string, x = 72, y = 700): TextRun => ({ str, transform: [18, 0, 0, 18, x, y], width: str.length * 10, height: 18 });

  it("finds every occurrence, whatever the case, page after page", () => {
    const pages = [[run("Tarifs")], [run("no match here")], [run("tarif A, TARIF B")]];
    const found = findMatches(pages, " tarif ");
    expect(found.map((m) => m.page)).toEqual([0, 2, 2]);
    // The second match of the run starts where its letters start.
    expect(found[2].rect[0]).toBe(72 + 10 * "tarif A, ".length);
    expect(findMatches(pages, "  ")).toEqual([]);
  });

  it.each([
    [-1, 3, false, 0],
    [-1, 3, true, 2],
    [0, 3, false, 1],
    [2, 3, false, 0],
    [0, 3, true, 2],
    [0, 0, false, -1],
  ])("from match %i of %i (backwards: %s) goes to %i", (current, total, backwards, next) => {
    expect(stepMatch(current, total, backwards)).toBe(next);
  });

  it("counts from 1, and 0 / 0 without matches", () => {
    expect([matchCounter(0, 3), matchCounter(2, 3), matchCounter(-1, 0)]).toEqual(["1 / 3", "3 / 3", "0 / 0"]);
  });
});
