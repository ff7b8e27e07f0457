// A request that never got an answer is told in a sentence of ours: the engines' own words for
// it ("Failed to fetch", "Load failed", …), alone or at the end of a message that carries them
// (a database client's "TypeError: Load failed"), are never shown as they are.

const ENGINE_WORDS = [
  "Load failed",
  "Failed to fetch",
  "NetworkError when attempting to fetch resource.",
  "The network connection was lost.",
  "Could not connect to the server.",
  "A server with the specified hostname could not be found.",
  "The Internet connection appears to be offline.",
];
const escaped = ENGINE_WORDS.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|");
const ENGINE_TAIL = new RegExp(`(^|: )(?:TypeError: )?(?:${escaped})$`);

/** The text a failure carries: an Error's message, a record's `message`, or the value itself. */
export function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

/** Whether a failure's text is an engine's words for a request without an answer. */
export function isNetworkFailure(e: unknown): boolean {
  return ENGINE_TAIL.test(messageOf(e));
}

/** A failure's text for a person: the engines' words replaced by `common.networkFailure`. */
export function readableError(e: unknown, t: (key: string) => string): string {
  return messageOf(e).replace(ENGINE_TAIL, (_whole, lead: string) => `${lead}${t("common.networkFailure")}`);
}
