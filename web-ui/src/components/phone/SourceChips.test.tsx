import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { TranslationProvider } from "@/i18n";
import { parseSourceTags } from "@/lib/phonechat/markers";
import { SourceChips } from "./SourceChips";

function show(text: string, onNavigate?: (doc: number, page: number) => void) {
  const { sources } = parseSourceTags(text);
  return render(
    <TranslationProvider locale="en">
      <SourceChips sources={sources} onNavigate={onNavigate} />
    </TranslationProvider>,
  );
}

describe("SourceChips", () => {
  it("shows one chip per distinct page and opens the cited page", () => {
    const onNavigate = vi.fn();
    show("Voir [src:2] et [src:2:1], puis [src:3:7]", onNavigate);
    const chips = screen.getAllByRole("button");
    expect(chips.map((c) => c.textContent)).toEqual(["Doc 2, p. 1", "Doc 3, p. 7"]);
    fireEvent.click(chips[1]);
    expect(onNavigate).toHaveBeenCalledWith(3, 7);
  });

  it.each([
    ["without a navigation action", "See [src:1]", undefined],
    ["without sources", "No citation", vi.fn()],
  ])("shows nothing %s", (_, text, onNavigate) => {
    const { container } = show(text, onNavigate);
    expect(container.innerHTML).toBe("");
  });
});
