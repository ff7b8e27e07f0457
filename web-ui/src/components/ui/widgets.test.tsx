import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { cn } from "@/lib/utils";
import { AvatarFallback, Avatar, initialOf } from "./avatar";
import { Badge } from "./badge";
import { Button } from "./button";

describe("cn", () => {
  it.each([
    [["px-2", "px-4"], "px-4"],
    [["bg-primary", false && "hidden", "bg-destructive/90"], "bg-destructive/90"],
    [["text-sm", ["font-medium", { "opacity-50": true }]], "text-sm font-medium opacity-50"],
  ] as const)("%j → %s", (input, want) => {
    expect(cn(...(input as unknown as string[]))).toBe(want);
  });
});

describe("widgets", () => {
  it("a Button's own classes win over its variant's", () => {
    render(
      <Button variant="destructive" size="icon-sm" className="h-10">
        x
      </Button>,
    );
    const b = screen.getByRole("button");
    expect(b.className).toContain("bg-destructive");
    expect(b.className).toContain("h-10");
    expect(b.className).not.toContain("h-7");
  });

  it("a Badge draws its variant", () => {
    render(<Badge variant="outline">new</Badge>);
    expect(screen.getByText("new").className).toContain("text-foreground");
  });

  it("an Avatar without image shows the letter fallback", () => {
    render(
      <Avatar>
        <AvatarFallback>{initialOf(" élise")}</AvatarFallback>
      </Avatar>,
    );
    expect(screen.getByText("É")).toBeTruthy();
    expect(initialOf("")).toBe("?");
  });
});
