// The call assistant's panel: the conversation (answers with their "Say this" cards and
// document chips) above the question box.
import { useEffect, useRef, useState, type MutableRefObject, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { Textarea } from "@/components/ui/textarea";
import { useTranslation } from "@/i18n";
import { announce } from "@/lib/ui/announce";
import { parseSayBlocks, parseSourceTags } from "@/lib/phonechat/markers";
import { HELP_ME_SAY_QUESTION, usePhoneChat, type TranscriptSegmentLike } from "@/lib/phonechat/usePhoneChat";
import { ChatMarkdown } from "./ChatMarkdown";
import { MicIcon, SendIcon, SparkIcon, StopIcon } from "./icons";
import { SourceChips } from "./SourceChips";

type Navigate = (docIndex: number, pageNumber: number) => void;

/** What is said of a complete answer: its text without the source and emphasis marks, then each say block. */
function spokenAnswer(content: string, sayThis: string): string {
  const { remaining, sayBlocks } = parseSayBlocks(content);
  const plain = (text: string) => parseSourceTags(text).cleanContent.replace(/\*\*|__|[*`]/g, "").replace(/\s+/g, " ").trim();
  return [plain(remaining), ...sayBlocks.map((b) => `${sayThis}: ${plain(b)}`)].filter((x) => x.trim()).join(" ");
}

function Labelled({ label, align, children }: { label: string; align: "left" | "right"; children: ReactNode }) {
  return (
    <div className={`flex flex-col gap-1 ${align === "right" ? "items-end" : "items-start"}`}>
      <span className="text-[10px] font-semibold uppercase tracking-wide text-muted-foreground">{label}</span>
      {children}
    </div>
  );
}

function AssistantMessage({ content, onNavigate }: { content: string; onNavigate?: Navigate }) {
  const { t } = useTranslation();
  const { remaining, sayBlocks } = parseSayBlocks(content);
  const text = parseSourceTags(remaining);
  return (
    <Labelled label={t("phone.activeCall.agent")} align="left">
      {text.cleanContent || sayBlocks.length === 0 ? (
        <div data-testid="assistant-bubble" className="max-w-[90%] rounded-lg bg-muted px-3 py-2 text-sm">
          <ChatMarkdown text={text.cleanContent} />
        </div>
      ) : null}
      <SourceChips sources={text.sources} onNavigate={onNavigate} />
      {sayBlocks.map((block, i) => {
        const say = parseSourceTags(block);
        return (
          <div key={i} data-testid="say-card" className="w-full max-w-[90%] rounded-lg border border-primary/40 bg-primary/10 px-3 py-2 text-sm">
            <div className="mb-1 flex items-center gap-1 text-[10px] font-semibold uppercase tracking-wide text-primary">
              <MicIcon size={12} />
              {t("phone.activeCall.sayThis")}
            </div>
            <ChatMarkdown text={say.cleanContent} />
            <SourceChips sources={say.sources} onNavigate={onNavigate} />
          </div>
        );
      })}
    </Labelled>
  );
}

export function PhoneAgentChat({
  sessionId,
  agentId,
  getTranscript,
  placeholder,
  onNavigateToSource,
  injectorRef,
}: {
  sessionId: string | null | undefined;
  agentId: string | null;
  getTranscript: () => TranscriptSegmentLike[];
  placeholder?: string;
  onNavigateToSource?: Navigate;
  injectorRef?: MutableRefObject<((text: string) => void) | null>;
}) {
  const { t } = useTranslation();
  const { messages, isSending, error, sendMessage, stop, injectAssistantMessage } = usePhoneChat(sessionId, agentId, getTranscript);
  const [draft, setDraft] = useState("");
  const endRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!injectorRef) return;
    const own = injectAssistantMessage;
    injectorRef.current = own;
    return () => {
      if (injectorRef.current === own) injectorRef.current = null;
    };
  }, [injectorRef, injectAssistantMessage]);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages.length, isSending]);

  // An answer is announced once it is complete, not while it streams.
  const wasSending = useRef(false);
  useEffect(() => {
    const finished = wasSending.current && !isSending;
    wasSending.current = isSending;
    const last = messages.at(-1);
    if (finished && last?.role === "assistant") announce(spokenAnswer(last.content, t("phone.activeCall.sayThis")));
  }, [isSending, messages, t]);

  const submit = () => {
    if (isSending || !draft.trim()) return;
    const text = draft;
    setDraft("");
    void sendMessage(text);
  };

  return (
    <div data-testid="phone-agent-chat" className="flex min-h-0 flex-1 flex-col">
      {/* Contained: a new message lays out and repaints this list, not the whole window. */}
      <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-4 contain-strict">
        {messages.length === 0 && !isSending && !error ? (
          <div className="m-auto flex max-w-sm flex-col items-center gap-2 text-center text-sm text-muted-foreground">
            <SparkIcon size={28} />
            <p>{t("phone.activeCall.askPrompt")}</p>
            <p className="text-xs">{t("phone.activeCall.askExamples")}</p>
          </div>
        ) : null}
        {messages.map((m, i) =>
          m.role === "user" ? (
            <Labelled key={i} label={t("phone.activeCall.you")} align="right">
              <div className="max-w-[85%] whitespace-pre-wrap break-words rounded-lg bg-primary px-3 py-2 text-sm text-primary-foreground">
                {m.content}
              </div>
            </Labelled>
          ) : (
            <AssistantMessage key={i} content={m.content} onNavigate={onNavigateToSource} />
          ),
        )}
        {isSending ? (
          <div data-testid="chat-sending" role="status" className="flex w-fit gap-1 rounded-lg bg-muted px-3 py-3">
            <span className="sr-only">{t("a11y.agentWriting")}</span>
            {[0, 120, 240].map((delay) => (
              <span key={delay} className="size-1.5 animate-pulse rounded-full bg-muted-foreground" style={{ animationDelay: `${delay}ms` }} />
            ))}
          </div>
        ) : null}
        {error ? (
          <div role="alert" className="rounded-md border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-red-600">
            {error}
          </div>
        ) : null}
        <div ref={endRef} />
      </div>
      <form
        className="flex flex-col gap-2 border-t border-border p-3"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <Button type="button" variant="outline" size="sm" className="w-fit" aria-disabled={isSending} onClick={() => !isSending && void sendMessage(HELP_ME_SAY_QUESTION)}>
          <MicIcon />
          {t("phone.activeCall.helpMeSay")}
        </Button>
        <div className="flex items-end gap-2">
          <Textarea
            rows={2}
            aria-label={t("a11y.chatLabel")}
            value={draft}
            placeholder={placeholder ?? t("phone.activeCall.chatPlaceholder")}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                submit();
              }
            }}
          />
          {isSending ? (
            <Button type="button" size="icon" aria-label={t("phone.activeCall.stopAria")} onClick={stop}>
              <StopIcon />
            </Button>
          ) : (
            <Button type="submit" size="icon" aria-label={t("phone.activeCall.sendAria")} disabled={!draft.trim()}>
              <SendIcon />
            </Button>
          )}
        </div>
      </form>
    </div>
  );
}
