import { describe, expect, it } from "vitest";
import type { DisplayMessage } from "@/lib/conversations/model";
import { toDisplayMessages } from "@/lib/conversations/model";
import { deriveFromMessages, restoredCanvas } from "./derive";
import { CLOSED_CANVAS, canvasDocument, EMPTY_CANVAS_DOCUMENT, slideDocument } from "./document";

let n = 0;
const said = (...texts: string[]): DisplayMessage => ({ id: `m${n++}`, role: "assistant", parts: texts.map((text) => ({ type: "text", text })) });
const marker = (o: object) => `🎨CANVAS:${JSON.stringify(o)}🎨`;
const slides = (title: string) => marker({ is_open: true, type: "slides", title, content: "", slides: [{ title: "A", content: "<p>a</p>", layout: "split" }], current_slide: 0 });

describe("deriving from the newest messages", () => {
  it.each([
    ["the newer preview wins", [said("🌐PREVIEW:http://127.0.0.1:3000/🌐"), said("built 🌐PREVIEW:https://x.example/a?b=1🌐 done")], "https://x.example/a?b=1", null],
    ["an address with a blank or no scheme is no preview", [said("🌐PREVIEW:ftp://x🌐 🌐PREVIEW:http://a b🌐")], null, null],
    ["closed in the newest message brings back the older canvas", [said(slides("Old")), said("Canvas closed\n🎨CANVAS:closed🎨")], null, "Old"],
    ["broken JSON is skipped", [said(slides("Kept")), said("🎨CANVAS:{\"is_open\":tru🎨")], null, "Kept"],
    ["the newest marker of one text holds", [said(`${slides("First")}\n${slides("Second")}`)], null, "Second"],
    ["messages past the last ten are not read", [said(slides("Far"), "🌐PREVIEW:http://far.example/🌐"), ...Array.from({ length: 10 }, () => said("x"))], null, null],
  ])("%s", (_name, messages, url, title) => {
    const d = deriveFromMessages(messages);
    expect(d.artifactUrl).toBe(url);
    expect((d.canvas?.title as string | undefined) ?? null).toBe(title);
  });

  it("stops at the newest preview and canvas of the same text", () => {
    const d = deriveFromMessages([said(slides("Old"), "🌐PREVIEW:http://old.example/🌐"), said(`🌐PREVIEW:http://new.example/🌐 ${slides("New")}`)]);
    expect(d).toMatchObject({ artifactUrl: "http://new.example/", canvas: { title: "New" } });
  });

  it("brings a marker back as an open canvas with defaults for what it lacks", () => {
    expect(restoredCanvas({ is_open: true, slides: [{ title: "T", content: "c", layout: "centered", extra: 1 }, "bad"], current_slide: -2 })).toEqual({
      isOpen: true,
      type: "html",
      title: "",
      content: "",
      slides: [{ title: "T", content: "c", layout: "centered" }],
      currentSlide: 0,
    });
  });
});

describe("the canvas document", () => {
  const deck = { ...CLOSED_CANVAS, isOpen: true, type: "slides", slides: [{ title: "<b>x</b> & 'y'", content: "<ul><li>kept</li></ul>", layout: "centered" }, { title: "Two", content: "", layout: "nope" }] };

  it("shows the current slide, the first when the index has none, its title as text", () => {
    const first = canvasDocument({ ...deck, currentSlide: 5 });
    expect(first).toContain("<h1>&lt;b&gt;x&lt;/b&gt; &amp; &#39;y&#39;</h1><ul><li>kept</li></ul>");
    expect(first).toContain("text-align:center;");
    const second = canvasDocument({ ...deck, currentSlide: 1 });
    expect(second).toContain("<h1>Two</h1>");
    expect(second).toContain("text-align:left;");
    expect(canvasDocument({ ...deck, slides: [] })).toContain("<body><p>No slides yet.</p></body>");
  });

  it("shows a page as written, and a placeholder for an empty one", () => {
    expect(canvasDocument({ ...CLOSED_CANVAS, content: "<p>hi</p>" })).toBe("<p>hi</p>");
    expect(canvasDocument(CLOSED_CANVAS)).toBe(EMPTY_CANVAS_DOCUMENT);
    expect(EMPTY_CANVAS_DOCUMENT).toMatch(/background:#0f1117;color:#6b7280;.*No content yet\./);
    expect(slideDocument({ title: "", content: "", layout: "split" })).toContain("grid-template-columns:1fr 1fr;gap:2rem;");
  });
});

describe("stored messages as display messages", () => {
  it("keeps parts, makes text content one part, leaves tool and empty messages out", () => {
    expect(
      toDisplayMessages([
        { id: "a", role: "user", content: "Bonjour" },
        { id: "b", role: "assistant", content: null, tool_calls: [{ id: "c" }] },
        { id: "c", role: "tool", content: "result" },
        { id: "d", role: "assistant", parts: [{ type: "text", text: "Salut" }], metadata: { source: "voice" } },
        { id: "e", role: "assistant", content: "" },
      ]),
    ).toEqual([
      { id: "a", role: "user", parts: [{ type: "text", text: "Bonjour" }] },
      { id: "d", role: "assistant", parts: [{ type: "text", text: "Salut" }], metadata: { source: "voice" } },
    ]);
  });

  it.each([[{ role: "user", content: 3 }], [{ role: "robot", content: "x" }], ["text"], [{ role: "user", parts: [{ text: "no type" }] }]])(
    "throws on %j",
    (bad) => expect(() => toDisplayMessages([bad])).toThrow(),
  );
});
