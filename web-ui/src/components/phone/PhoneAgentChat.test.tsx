import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { TranslationProvider } from "@/i18n";
import type { ChatMessage } from "@/lib/phonechat/usePhoneChat";
import { Announcer } from "@/lib/ui/announce";
import { PhoneAgentChat } from "./PhoneAgentChat";

const chat = vi.hoisted(() => ({
  state: { messages: [] as ChatMessage[], isSending: false, error: null as string | null },
  sendMessage: vi.fn(),
  stop: vi.fn(),
  inject: vi.fn(),
}));
vi.mock("@/lib/phonechat/usePhoneChat", async (orig) => ({
  ...(await orig<typeof import("@/lib/phonechat/usePhoneChat")>()),
  usePhoneChat: () => ({ ...chat.state, sendMessage: chat.sendMessage, stop: chat.stop, injectAssistantMessage: chat.inject }),
}));

function show(messages: ChatMessage[], extra: Partial<typeof chat.state> = {}, onNavigate?: (d: number, p: number) => void) {
  chat.state = { messages, isSending: false, error: null, ...extra };
  chat.sendMessage.mockClear();
  const injectorRef = { current: null as null | ((t: string) => void) };
  const view = render(
    <TranslationProvider locale="en">
      <PhoneAgentChat sessionId="call-1" agentId="a" getTranscript={() => []} onNavigateToSource={onNavigate} injectorRef={injectorRef} />
    </TranslationProvider>,
  );
  return { ...view, injectorRef };
}

describe("PhoneAgentChat", () => {
  it("shows the empty state with its examples", () => {
    show([]);
    expect(screen.getByText("Ask the agent anything about this call.")).toBeTruthy();
    expect(screen.getByText('Examples — "what should I say next?", "summarize so far", "draft a follow-up email".')).toBeTruthy();
  });

  it("draws say blocks as cards, drops the empty bubble, and opens cited pages", () => {
    const onNavigate = vi.fn();
    const { container } = show(
      [
        { role: "user", content: "Help" },
        { role: "assistant", content: "<say>Bonjour [src:3:7]</say>" },
        { role: "assistant", content: "Voir [src:2] et [src:2:1]" },
      ],
      {},
      onNavigate,
    );
    const cards = screen.getAllByTestId("say-card");
    expect(cards).toHaveLength(1);
    expect(cards[0].textContent).toBe("Say thisBonjourDoc 3, p. 7");
    expect(screen.getAllByTestId("assistant-bubble").map((b) => b.textContent)).toEqual(["Voir  et"]);
    expect(screen.getAllByRole("button", { name: /^Doc / }).map((b) => b.textContent)).toEqual(["Doc 3, p. 7", "Doc 2, p. 1"]);
    fireEvent.click(screen.getByRole("button", { name: "Doc 3, p. 7" }));
    expect(onNavigate).toHaveBeenCalledWith(3, 7);
    expect(container.textContent).toContain("You");
  });

  it("draws the answer as sanitised Markdown: no raw HTML, safe links, images only as <img>", () => {
    const { container } = show([
      {
        role: "assistant",
        content: [
          '<img src=x onerror="window.__ran=1"> <svg onload="window.__ran=2"></svg><script>window.__ran=3</script>',
          '⚠️ **Forbidden expression detected:** "Refund"',
          "",
          "[guide](https://example.org/guide) [bad](javascript:alert(1)) ~~old~~",
          "",
          "![plan](https://example.org/plan.svg)",
          "",
          "| a | b |",
          "|---|---|",
          "| 1 | 2 |",
        ].join("\n"),
      },
    ]);
    const bubble = screen.getByTestId("assistant-bubble");
    expect(bubble.querySelector("strong")?.textContent).toBe("Forbidden expression detected:");
    expect(bubble.querySelectorAll("script, svg, [onerror], [onload]")).toHaveLength(0);
    expect(Array.from(bubble.querySelectorAll("img")).map((i) => i.getAttribute("src"))).toEqual(["https://example.org/plan.svg"]);
    const links = Array.from(bubble.querySelectorAll("a"));
    expect(links.map((a) => [a.textContent, a.getAttribute("href"), a.target, a.rel])).toEqual([
      ["guide", "https://example.org/guide", "_blank", "noopener noreferrer"],
      ["bad", null, "_blank", "noopener noreferrer"],
    ]);
    expect(bubble.querySelector("del")?.textContent).toBe("old");
    expect(bubble.querySelectorAll("td")).toHaveLength(2);
    expect(container.textContent).not.toContain("onerror");
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });

  it("hands its injector to the holder and takes it back when it goes away", () => {
    const { injectorRef, unmount } = show([]);
    expect(injectorRef.current).toBe(chat.inject);
    unmount();
    expect(injectorRef.current).toBeNull();
  });

  it("sends on Enter, not on Shift+Enter, and Help me say asks the fixed question", () => {
    show([]);
    const box = screen.getByPlaceholderText("Ask the agent for help…");
    fireEvent.change(box, { target: { value: "Line" } });
    fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    expect(chat.sendMessage).not.toHaveBeenCalled();
    fireEvent.keyDown(box, { key: "Enter" });
    expect(chat.sendMessage).toHaveBeenCalledWith("Line");
    expect((box as HTMLTextAreaElement).value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Help me say" }));
    expect(chat.sendMessage).toHaveBeenLastCalledWith("Que dois-je dire maintenant en réponse au client ?");
  });

  it("while sending offers Stop in place of Send and shows the error box", () => {
    show([{ role: "user", content: "Q" }], { isSending: true, error: "quota" });
    expect(screen.queryByRole("button", { name: "Send" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(chat.stop).toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe("quota");
    expect(screen.getByTestId("chat-sending")).toBeTruthy();
    // Help me say keeps its focus while the answer comes: marked unavailable, its presses ignored.
    const help = screen.getByRole("button", { name: "Help me say" }) as HTMLButtonElement;
    const sent = chat.sendMessage.mock.calls.length;
    fireEvent.click(help);
    expect([help.disabled, help.getAttribute("aria-disabled"), chat.sendMessage.mock.calls.length]).toEqual([false, "true", sent]);
    expect(screen.getByRole("status").textContent).toBe("The agent is writing…");
  });

  it("announces an answer once it is complete, not while it streams, with its say blocks", () => {
    const tree = (messages: ChatMessage[], isSending: boolean) => {
      chat.state = { messages, isSending, error: null };
      return (
        <TranslationProvider locale="en">
          <PhoneAgentChat sessionId="call-1" agentId="a" getTranscript={() => []} />
          <Announcer />
        </TranslationProvider>
      );
    };
    const q: ChatMessage = { role: "user", content: "Q" };
    const { rerender } = render(tree([q], true));
    const said = () => screen.getByTestId("announcer").textContent;
    rerender(tree([q, { role: "assistant", content: "Half" }], true));
    expect(said()).toBe("");
    rerender(tree([q, { role: "assistant", content: "Offer **a quote** [src:1]<say>Hello there.</say>" }], false));
    expect(said()).toBe("Offer a quote Say this: Hello there.");
  });
});
