// Twilio's inbound side: it posts an SMS or each step of a call to the configured webhook
// address, signed as Twilio signs (X-Twilio-Signature, the `twilio` package's
// getExpectedTwilioSignature over the public address and the form), and follows the TwiML it
// gets back: the Says are spoken, a speech Gather posts the next utterance to its action,
// resolved against the document's address. The public address is what Twilio signs and
// resolves; the post itself goes to `connect` (the backend behind it) with the public Host.
import { request } from "node:http";
import twilio from "twilio";
import { parseTwiml, type Verb } from "./twiml.ts";

export interface PostSpec {
  public_url: string; // the address configured at Twilio (scheme, host, path, query)
  connect: string; // where the post really goes: http://127.0.0.1:port
  auth_token: string;
  params: Record<string, string>;
  signature?: string; // sent instead of the computed one
  signed_url?: string; // the signature is computed over this address instead
  unsigned?: boolean;
  tamper?: Record<string, string>; // fields changed after signing
}

export interface PostResult {
  url: string;
  status: number;
  content_type: string;
  body: string;
  error?: { code: number; message: string };
  verbs?: Verb[];
}

function post(connect: string, publicUrl: string, body: string, headers: Record<string, string>): Promise<{ status: number; type: string; body: string }> {
  const target = new URL(publicUrl);
  const base = new URL(connect);
  return new Promise((ok, fail) => {
    const req = request(
      {
        host: base.hostname,
        port: base.port,
        method: "POST",
        path: target.pathname + target.search,
        headers: { ...headers, Host: target.host, "Content-Type": "application/x-www-form-urlencoded", "Content-Length": Buffer.byteLength(body) },
      },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c: Buffer) => chunks.push(c));
        res.on("end", () => ok({ status: res.statusCode ?? 0, type: String(res.headers["content-type"] ?? ""), body: Buffer.concat(chunks).toString("utf8") }));
      },
    );
    req.on("error", fail);
    req.end(body);
  });
}

export async function signedPost(spec: PostSpec): Promise<PostResult> {
  const headers: Record<string, string> = { "User-Agent": "TwilioProxy/1.1", "I-Twilio-Idempotency-Token": crypto.randomUUID() };
  if (!spec.unsigned)
    headers["X-Twilio-Signature"] = spec.signature ?? twilio.getExpectedTwilioSignature(spec.auth_token, spec.signed_url ?? spec.public_url, spec.params);
  const form = new URLSearchParams({ ...spec.params, ...(spec.tamper ?? {}) }).toString();
  const res = await post(spec.connect, spec.public_url, form, headers);
  const out: PostResult = { url: spec.public_url, status: res.status, content_type: res.type, body: res.body };
  if (res.status === 200) {
    const doc = parseTwiml(res.body);
    if ("error" in doc) out.error = { code: 12100, message: "Document parse failure" };
    else out.verbs = doc.verbs;
  }
  return out;
}

export interface CallSpec {
  public_base: string; // BACKEND_PUBLIC_URL as configured
  connect: string;
  auth_token: string;
  from: string;
  to: string;
  speech: string[]; // what the caller says at each Gather, in order; "" is silence
  inbound_path?: string;
}

// One call: the inbound post, then every Gather the answers hold, until the TwiML ends.
export async function runCall(spec: CallSpec): Promise<{ steps: PostResult[]; spoken: string[]; error?: { code: number; message: string } }> {
  const CallSid = `CA${crypto.randomUUID().replace(/-/g, "")}`;
  const common = { CallSid, AccountSid: "ACfake", From: spec.from, To: spec.to, Direction: "inbound", ApiVersion: "2010-04-01" };
  const steps: PostResult[] = [];
  const spoken: string[] = [];
  const speech = [...spec.speech];
  let url = new URL(spec.inbound_path ?? "/twilio-voice/inbound", spec.public_base.replace(/\/+$/, "") + "/").toString();
  let params: Record<string, string> = { ...common, CallStatus: "ringing" };
  for (let hop = 0; hop < 50; hop++) {
    const res = await signedPost({ public_url: url, connect: spec.connect, auth_token: spec.auth_token, params });
    steps.push(res);
    if (res.status !== 200) return { steps, spoken, error: { code: 11200, message: "HTTP retrieval failure" } };
    if (res.error) return { steps, spoken, error: res.error };
    let next: { url: string; params: Record<string, string> } | undefined;
    for (const v of res.verbs!) {
      if (v.verb === "Say") spoken.push(v.text);
      if (v.verb === "Hangup") break;
      if (v.verb === "Gather") {
        for (const c of v.children) if (c.verb === "Say") spoken.push(c.text);
        const said = speech.shift();
        if (said) {
          const action = new URL(v.attrs.action ?? "", url).toString();
          next = { url: action, params: { ...common, CallStatus: "in-progress", SpeechResult: said, Confidence: "0.9" } };
          break;
        }
      }
    }
    if (!next) return { steps, spoken };
    url = next.url;
    params = next.params;
  }
  return { steps, spoken };
}
