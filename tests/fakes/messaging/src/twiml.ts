// TwiML as Twilio reads it: one Response element of verbs, parsed with @xmldom/xmldom; any
// parse error or another root is Twilio's 12100 "Document parse failure".
import { DOMParser } from "@xmldom/xmldom";

export interface Verb {
  verb: string;
  text: string;
  attrs: Record<string, string>;
  children: Verb[];
}
export interface TwimlDoc {
  verbs: Verb[];
}

const KNOWN = new Set(["Say", "Gather", "Hangup", "Pause", "Play", "Redirect", "Dial", "Record", "Reject", "Sms", "Message"]);

function verbsOf(el: any): Verb[] | undefined {
  const out: Verb[] = [];
  for (let n = el.firstChild; n; n = n.nextSibling) {
    if (n.nodeType === 3 && String(n.nodeValue).trim() === "") continue;
    if (n.nodeType !== 1) return undefined;
    if (!KNOWN.has(n.nodeName)) return undefined;
    const attrs: Record<string, string> = {};
    for (let i = 0; i < n.attributes.length; i++) attrs[n.attributes[i].name] = n.attributes[i].value;
    const children = n.nodeName === "Gather" ? verbsOf(n) : [];
    if (!children) return undefined;
    out.push({ verb: n.nodeName, text: n.nodeName === "Gather" ? "" : String(n.textContent ?? ""), attrs, children });
  }
  return out;
}

export function parseTwiml(text: string): TwimlDoc | { error: string } {
  const problems: string[] = [];
  // xmldom takes a bare "&" as text; an XML parser, Twilio's included, does not.
  if (/&(?![a-zA-Z]+;|#\d+;|#x[0-9a-fA-F]+;)/.test(text)) problems.push("bare ampersand");
  let doc: any;
  try {
    doc = new DOMParser({ onError: (level: string, msg: string) => { if (level !== "warning") problems.push(msg); } }).parseFromString(text, "text/xml");
  } catch (e) {
    return { error: String(e) };
  }
  if (problems.length) return { error: problems.join("; ") };
  const root = doc?.documentElement;
  if (!root || root.nodeName !== "Response") return { error: "root is not Response" };
  const verbs = verbsOf(root);
  if (!verbs) return { error: "unknown verb" };
  return { verbs };
}
