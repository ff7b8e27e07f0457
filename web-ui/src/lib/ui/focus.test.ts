import { afterEach, describe, expect, it } from "vitest";
import { focusNextView, focusNextViewIfInMain, MAIN_CONTENT_ID, openerTarget, openViewFrom, resetFocusRequests, returnToOpener, viewTarget } from "./focus";

function el(tag: string, parent: HTMLElement = document.body): HTMLElement {
  const e = document.createElement(tag);
  e.tabIndex = -1;
  parent.appendChild(e);
  return e;
}

afterEach(() => {
  resetFocusRequests();
  document.body.innerHTML = "";
});

describe("the focus between views", () => {
  it("a view opened from a row takes the focus, and Back gives it to the row drawn again after the heading", () => {
    const row = el("button");
    openViewFrom("call:1");
    row.remove();
    const heading = el("h1");
    viewTarget(heading);
    expect(document.activeElement).toBe(heading);

    returnToOpener();
    heading.remove();
    const list = el("h1");
    viewTarget(list);
    const other = el("button");
    openerTarget("call:2")(other);
    const again = el("button");
    openerTarget("call:1")(again);
    expect(document.activeElement).toBe(again);
    // The request is used up: a later heading leaves the focus alone.
    viewTarget(el("h2"));
    expect(document.activeElement).toBe(again);
  });

  it("without an opener that is drawn again, Back leaves the focus on the view's heading", () => {
    openViewFrom("call:gone");
    returnToOpener();
    const heading = el("h1");
    viewTarget(heading);
    expect(document.activeElement).toBe(heading);
  });

  it.each([
    ["keydown", () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab" }))],
    ["pointerdown", () => document.dispatchEvent(new Event("pointerdown"))],
  ])("a request lapses at the user's next %s", (_, act) => {
    const at = el("button");
    at.focus();
    focusNextView();
    act();
    viewTarget(el("h1"));
    expect(document.activeElement).toBe(at);
  });

  it.each([
    ["in the main content", true, true],
    ["outside it", false, false],
  ])("a view changed from outside takes the focus only when it was %s", (_, inside, taken) => {
    const main = el("main");
    main.id = MAIN_CONTENT_ID;
    const at = el("button", inside ? main : document.body);
    at.focus();
    focusNextViewIfInMain();
    const heading = el("h1");
    viewTarget(heading);
    expect(document.activeElement === heading).toBe(taken);
  });
});
