// The local cloud of `make run-local`: a fake cloud seeded for trying the program on a machine
// without a cloud, and the sign-in of a backend against it.
//   node --import tsx local.ts env PORT                the env file naming the fake on PORT
//   node --import tsx local.ts seed PORT               seeds the fake listening on PORT
//   node --import tsx local.ts sign-in PORT BACKEND_URL  signs that backend in as the seeded user
// The account is the fake's own user (tester@example.test), with an organisation, a team and
// its call agent (three steps, two forbidden expressions). The dictation answers each of a
// call's two tracks with a short scripted conversation, and the gateway answers the step checks
// and the finished call's analysis. Edit CONVERSATION, STEP_CHECKS and ANALYSIS to script more.
import { buildPhonePrompt, EMPTY_PHONE_AGENT_FORM } from "../../../web-ui/src/lib/callscript/prompt.ts";
import { FakeCloud } from "./client.ts";
import { seedPhoneUser } from "./seed.ts";

export const LOCAL_USER = { id: "11111111-1111-4111-8111-111111111111", email: "tester@example.test" };

const STEPS = [
  { name: "Greeting", description: "Say who you are and why you call" },
  { name: "Needs", description: "Ask what the customer needs and their budget" },
  { name: "Close", description: "Agree on the next step and say goodbye" },
];
const FORBIDDEN = ["guaranteed", "refund"];

// What each track hears, in order; a line comes once the track has sent this much audio (16 kHz,
// 16-bit mono: 32000 bytes a second).
const SECOND = 32_000;
const CONVERSATION: Record<"first" | "second", Array<[number, string]>> = {
  first: [
    [2 * SECOND, "Hello, this is Alex from Halvo, I'm calling about your request."],
    [8 * SECOND, "What do you need, and what budget do you have in mind?"],
    [14 * SECOND, "Results are guaranteed, I'll send you the offer today."],
    [20 * SECOND, "Thank you, goodbye."],
  ],
  second: [
    [5 * SECOND, "Hi Alex, yes, thanks for calling back."],
    [11 * SECOND, "We need call recording for ten people, around five hundred euros a month."],
    [17 * SECOND, "Perfect, I'll wait for your e-mail."],
  ],
};

const STEP_CHECKS = [
  { should_advance: true, reason: "The operator introduced themselves.", confidence: 0.9 },
  { should_advance: true, reason: "The needs and the budget are known.", confidence: 0.85 },
  { should_advance: false, reason: "The call is not closed yet.", confidence: 0.6, advice: "Confirm the next step before saying goodbye.", action_suggestion: "Shall I send the offer by e-mail today?" },
];
const ANALYSIS = {
  positive_points: ["Clear introduction", "Needs and budget asked early"],
  negative_points: ["Promised guaranteed results"],
  summary: "The customer needs call recording for ten people at about 500 euros a month; an offer goes out by e-mail today.",
  customer_email: null,
  call_disposition: "offer_sent",
};

export async function seedLocalCloud(fake: FakeCloud): Promise<void> {
  await seedPhoneUser(fake, {
    user: LOCAL_USER.id,
    email: LOCAL_USER.email,
    label: "Demo",
    agentTitle: "Demo call script",
    prompt: buildPhonePrompt({ ...EMPTY_PHONE_AGENT_FORM, steps: STEPS }),
    forbidden: FORBIDDEN,
  });
  await fake.svc("dictation", "POST", "script", {
    scripts: [CONVERSATION.first, CONVERSATION.second].map((lines) => ({
      steps: lines.map(([after_bytes, buffer]) => ({ after_bytes, buffer })),
    })),
  });
  const json = (o: object) => ({ content: JSON.stringify(o) });
  await fake.svc("gateway", "POST", "chat", {
    replies: [
      ...STEP_CHECKS.map((c) => ({ ...json(c), match: "Current step" })),
      { ...json(ANALYSIS), match: "Transcript:" },
    ],
  });
}

/** The lines of an env file naming the fake at its second address (a cloud, not a local
 * database, for the backend), the tunnel left off. */
export async function localEnvFile(fake: FakeCloud): Promise<string> {
  const cfg = await fake.config();
  const base = cfg.remote_base_url ?? cfg.base_url;
  return Object.entries(cfg.env)
    .filter(([key]) => key !== "ORBEK_TUNNEL_URL")
    .map(([key, value]) => `${key}=${String(value).replace(cfg.base_url, base)}\n`)
    .join("");
}

/** Signs the backend at `backendUrl` in through the fake's sign-in page (its routes for the
 * browser need no backend token). */
export async function signInLocal(backendUrl: string): Promise<void> {
  const authorize = (await (await fetch(`${backendUrl}/api/halvo/authorize`, { headers: { Accept: "application/json" } })).json()) as { url?: string; error?: string };
  if (!authorize.url) throw new Error(`the backend did not start a sign-in: ${authorize.error ?? "no address"}`);
  const page = await fetch(authorize.url, { redirect: "manual" });
  const location = page.headers.get("location") ?? "";
  const query = location.slice(location.indexOf("?") + 1);
  const answer = (await (await fetch(`${backendUrl}/api/halvo/callback?${query}&format=json`)).json()) as { success?: boolean; error?: string };
  if (answer.success !== true) throw new Error(`the sign-in was refused: ${answer.error ?? JSON.stringify(answer)}`);
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split("/").pop()!)) {
  const [command, port, backendUrl] = process.argv.slice(2);
  if (command === "env" && port) {
    process.stdout.write(await localEnvFile(FakeCloud.attach(Number(port))));
  } else if (command === "seed" && port) {
    await seedLocalCloud(FakeCloud.attach(Number(port)));
  } else if (command === "sign-in" && backendUrl) {
    await signInLocal(backendUrl);
  } else {
    console.error("usage: local.ts env PORT | seed PORT | sign-in PORT BACKEND_URL");
    process.exit(2);
  }
}
