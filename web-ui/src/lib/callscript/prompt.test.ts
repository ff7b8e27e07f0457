import { describe, expect, it } from "vitest";
import { adviceText, buildPhonePrompt, EMPTY_PHONE_AGENT_FORM, parsePhonePrompt, stepsOf, type PhoneAgentForm } from "./prompt";

const FULL: PhoneAgentForm = {
  text: "Be kind",
  objectives: ["Book a demo", "Qualify"],
  steps: [
    { name: "Greet", description: "Say hello" },
    { name: "Budget", description: "" },
  ],
  speechInstructions: "Slow down",
  summaryInstructions: "Short",
  emailInstructions: "Formal",
  dashboardSpeech: false,
  dashboardSummary: true,
  dashboardEmail: false,
  dashboardObjectives: true,
  dashboardSteps: false,
};

describe("the stored call script", () => {
  it("writes the thirteen fields in their order, with their fixed ids and types", () => {
    const stored = buildPhonePrompt(FULL);
    expect(stored).toEqual([
      { name: "text", value: "Be kind" },
      { name: "urls", options: [], id: 156156156, type: "code" },
      { name: "isSpecifiedOnly", options: [], id: 156156156, type: "", value: "false" },
      { name: "objectives", options: ["Book a demo", "Qualify"], id: 156156157, type: "list" },
      { name: "steps", options: FULL.steps, id: 156156158, type: "list" },
      { name: "speech_instructions", value: "Slow down", id: 156156159, type: "text" },
      { name: "summary_instructions", value: "Short", id: 156156160, type: "text" },
      { name: "email_instructions", value: "Formal", id: 156156161, type: "text" },
      { name: "dashboard_speech", value: false, id: 156156162, type: "boolean" },
      { name: "dashboard_summary", value: true, id: 156156163, type: "boolean" },
      { name: "dashboard_email", value: false, id: 156156164, type: "boolean" },
      { name: "dashboard_objectives", value: true, id: 156156165, type: "boolean" },
      { name: "dashboard_steps", value: false, id: 156156166, type: "boolean" },
    ]);
    // Key order is part of the format.
    expect(Object.keys(stored[2]!)).toEqual(["name", "options", "id", "type", "value"]);
    expect(parsePhonePrompt(stored)).toEqual(FULL);
  });

  it("clears the reserved fields on every save, whatever they held", () => {
    const old = [
      ...buildPhonePrompt(FULL),
      { name: "urls", options: ["https://x.test"], id: 1, type: "code" },
    ];
    old[1] = { name: "urls", options: ["https://x.test"], id: 156156156, type: "code" };
    old[2] = { name: "isSpecifiedOnly", options: [], id: 156156156, type: "", value: "true" };
    const saved = buildPhonePrompt(parsePhonePrompt(old));
    expect(saved[1]).toEqual({ name: "urls", options: [], id: 156156156, type: "code" });
    expect(saved[2]!.value).toBe("false");
    expect(saved).toHaveLength(13);
  });

  it.each<[string, unknown, Partial<PhoneAgentForm>]>([
    ["not a list", { name: "text" }, {}],
    ["null", null, {}],
    ["an empty list", [], {}],
    ["a text switch 'false'", [{ name: "dashboard_email", value: "false" }], { dashboardEmail: false }],
    ["a text switch 'true'", [{ name: "dashboard_email", value: "true" }], { dashboardEmail: true }],
    ["a numeric switch", [{ name: "dashboard_email", value: 0 }], { dashboardEmail: true }],
    ["a text switch of another word", [{ name: "dashboard_speech", value: "no" }], { dashboardSpeech: false }],
    ["non-objects among the fields", [7, "steps", null, { name: "text", value: "Hi" }], { text: "Hi" }],
    ["the first of two fields of a name", [{ name: "text", value: "A" }, { name: "text", value: "B" }], { text: "A" }],
    ["objectives with non-texts", [{ name: "objectives", options: ["a", 3, null, "b"] }], { objectives: ["a", "b"] }],
    ["objectives that are not a list", [{ name: "objectives", options: "a" }], {}],
    [
      "steps with missing parts",
      [{ name: "steps", options: [{ name: "A" }, { description: "d" }, 5] }],
      {
        steps: [
          { name: "A", description: "" },
          { name: "", description: "d" },
          { name: "", description: "" },
        ],
      },
    ],
    ["a text value that is not text", [{ name: "speech_instructions", value: 12 }], {}],
  ])("reads %s", (_, stored, expected) => {
    expect(parsePhonePrompt(stored)).toEqual({ ...EMPTY_PHONE_AGENT_FORM, ...expected });
  });

  it("reads the steps alone, and gives fresh lists each time", () => {
    expect(stepsOf([{ name: "steps", options: [{ name: "A", description: "x" }] }])).toEqual([{ name: "A", description: "x" }]);
    expect(stepsOf([{ name: "steps", options: {} }])).toEqual([]);
    expect(stepsOf("steps")).toEqual([]);
    const a = parsePhonePrompt(undefined);
    a.steps.push({ name: "x", description: "" });
    expect(parsePhonePrompt(undefined).steps).toEqual([]);
  });

  it("writes advice with its phrase to say after a blank line", () => {
    expect(adviceText("Ask budget", "What is your budget?")).toBe("Ask budget\n\n<say>What is your budget?</say>");
    expect(adviceText("Ask budget", null)).toBe("Ask budget");
  });
});
