// A phone agent's call script as the cloud library stores it (a list of named fields in the
// `prompt` column), and the form the interface edits. Reading never fails; writing always gives
// all thirteen fields in their order.

export interface CallStep {
  name: string;
  description: string;
}

export interface PhoneAgentForm {
  text: string;
  objectives: string[];
  steps: CallStep[];
  speechInstructions: string;
  summaryInstructions: string;
  emailInstructions: string;
  dashboardSpeech: boolean;
  dashboardSummary: boolean;
  dashboardEmail: boolean;
  dashboardObjectives: boolean;
  dashboardSteps: boolean;
}

export const EMPTY_PHONE_AGENT_FORM: Readonly<PhoneAgentForm> = Object.freeze({
  text: "",
  objectives: [],
  steps: [],
  speechInstructions: "",
  summaryInstructions: "",
  emailInstructions: "",
  dashboardSpeech: true,
  dashboardSummary: true,
  dashboardEmail: true,
  dashboardObjectives: true,
  dashboardSteps: true,
});

export type PromptField = Record<string, unknown> & { name: string };

// The fixed ids of the stored format; "urls" and "isSpecifiedOnly" share one.
const ID_RESERVED = 156156156;
const ID_OBJECTIVES = 156156157;
const ID_STEPS = 156156158;
const ID_SPEECH = 156156159;
const ID_SUMMARY = 156156160;
const ID_EMAIL = 156156161;
const ID_DASHBOARD_SPEECH = 156156162;
const ID_DASHBOARD_SUMMARY = 156156163;
const ID_DASHBOARD_EMAIL = 156156164;
const ID_DASHBOARD_OBJECTIVES = 156156165;
const ID_DASHBOARD_STEPS = 156156166;

function emptyForm(): PhoneAgentForm {
  return { ...EMPTY_PHONE_AGENT_FORM, objectives: [], steps: [] };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** The first object of the list with this name. */
function field(list: unknown[], name: string): Record<string, unknown> | undefined {
  return list.find((e): e is Record<string, unknown> => isObject(e) && e.name === name);
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function toStep(v: unknown): CallStep {
  const o = isObject(v) ? v : {};
  return { name: text(o.name), description: text(o.description) };
}

/** The call steps of a stored value: the options of its first "steps" field. */
export function stepsOf(prompt: unknown): CallStep[] {
  if (!Array.isArray(prompt)) return [];
  const options = field(prompt, "steps")?.options;
  return Array.isArray(options) ? options.map(toStep) : [];
}

function switchValue(f: Record<string, unknown> | undefined): boolean {
  const v = f?.value;
  if (typeof v === "boolean") return v;
  if (typeof v === "string") return v === "true";
  return true;
}

export function parsePhonePrompt(prompt: unknown): PhoneAgentForm {
  if (!Array.isArray(prompt)) return emptyForm();
  const objectives = field(prompt, "objectives")?.options;
  return {
    text: text(field(prompt, "text")?.value),
    objectives: Array.isArray(objectives) ? objectives.filter((o): o is string => typeof o === "string") : [],
    steps: stepsOf(prompt),
    speechInstructions: text(field(prompt, "speech_instructions")?.value),
    summaryInstructions: text(field(prompt, "summary_instructions")?.value),
    emailInstructions: text(field(prompt, "email_instructions")?.value),
    dashboardSpeech: switchValue(field(prompt, "dashboard_speech")),
    dashboardSummary: switchValue(field(prompt, "dashboard_summary")),
    dashboardEmail: switchValue(field(prompt, "dashboard_email")),
    dashboardObjectives: switchValue(field(prompt, "dashboard_objectives")),
    dashboardSteps: switchValue(field(prompt, "dashboard_steps")),
  };
}

export function buildPhonePrompt(form: PhoneAgentForm): PromptField[] {
  const textField = (name: string, value: string, id: number): PromptField => ({ name, value, id, type: "text" });
  const switchField = (name: string, value: boolean, id: number): PromptField => ({ name, value, id, type: "boolean" });
  return [
    { name: "text", value: form.text },
    { name: "urls", options: [], id: ID_RESERVED, type: "code" },
    { name: "isSpecifiedOnly", options: [], id: ID_RESERVED, type: "", value: "false" },
    { name: "objectives", options: [...form.objectives], id: ID_OBJECTIVES, type: "list" },
    {
      name: "steps",
      options: form.steps.map((s) => ({ name: s.name, description: s.description })),
      id: ID_STEPS,
      type: "list",
    },
    textField("speech_instructions", form.speechInstructions, ID_SPEECH),
    textField("summary_instructions", form.summaryInstructions, ID_SUMMARY),
    textField("email_instructions", form.emailInstructions, ID_EMAIL),
    switchField("dashboard_speech", form.dashboardSpeech, ID_DASHBOARD_SPEECH),
    switchField("dashboard_summary", form.dashboardSummary, ID_DASHBOARD_SUMMARY),
    switchField("dashboard_email", form.dashboardEmail, ID_DASHBOARD_EMAIL),
    switchField("dashboard_objectives", form.dashboardObjectives, ID_DASHBOARD_OBJECTIVES),
    switchField("dashboard_steps", form.dashboardSteps, ID_DASHBOARD_STEPS),
  ];
}

/**
 * What the in-call assistant is handed for a step's advice: the advice alone, or the advice, a
 * blank line and the phrase to say between <say> marks.
 */
export function adviceText(advice: string, phrase: string | null | undefined): string {
  return phrase ? `${advice}\n\n<say>${phrase}</say>` : advice;
}
