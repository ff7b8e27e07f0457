import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { RightTab, RightTabList, TabPanel, useTabIds } from "./tabs";

const NAMES = ["Transcript", "Steps", "Documents"];

function Tabs() {
  const ids = useTabIds();
  const [at, setAt] = useState(0);
  return (
    <>
      <RightTabList label="Call content">
        {NAMES.map((name, i) => (
          <RightTab key={name} ids={ids(name)} active={at === i} onClick={() => setAt(i)} icon={() => null} label={name} />
        ))}
      </RightTabList>
      <TabPanel ids={ids(NAMES[at]!)}>{NAMES[at]} panel</TabPanel>
    </>
  );
}

describe("the console's tabs", () => {
  it.each([
    ["ArrowRight", 0, 1],
    ["ArrowRight", 2, 0],
    ["ArrowLeft", 0, 2],
    ["ArrowLeft", 1, 0],
    ["Home", 2, 0],
    ["End", 0, 2],
    ["ArrowDown", 1, 1],
  ])("%s from tab %i focuses and opens tab %i; the row is one Tab stop", (key, from, to) => {
    render(<Tabs />);
    const tabs = screen.getAllByRole("tab");
    fireEvent.click(tabs[from]!);
    tabs[from]!.focus();
    fireEvent.keyDown(tabs[from]!, { key });
    expect(document.activeElement).toBe(tabs[to]);
    expect(tabs.map((t) => [t.getAttribute("aria-selected"), t.tabIndex])).toEqual(NAMES.map((_, i) => (i === to ? ["true", 0] : ["false", -1])));
    const panel = screen.getByRole("tabpanel");
    expect([panel.textContent, panel.getAttribute("aria-labelledby"), tabs[to]!.getAttribute("aria-controls")]).toEqual([`${NAMES[to]} panel`, tabs[to]!.id, panel.id]);
    expect(screen.getByRole("tablist", { name: "Call content" })).toBeTruthy();
  });
});
