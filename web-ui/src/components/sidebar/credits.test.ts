import { describe, expect, it } from "vitest";
import { formatCredits, summariseCredits } from "./credits";

describe("summariseCredits", () => {
  it("a daily allowance of 20 out of 50 fills the bar to 40 % with the daily line only", () => {
    expect(summariseCredits({ total: 20, daily_credits: { available: 20, total: 50 } })).toEqual({
      total: 20,
      lines: [{ label: "daily", available: 20, total: 50 }],
      percent: 40,
    });
  });

  it("sums live bags per kind, leaves expired ones out, and caps the bar at 100 %", () => {
    const s = summariseCredits({
      total: 900,
      subscription_details: { balance: 100, allocated: 200 },
      bags: [
        { bag_type: "prepaid", is_expired: false, available: 10, total: 100 },
        { bag_type: "prepaid", is_expired: false, available: 5, total: 50 },
        { bag_type: "prepaid", is_expired: true, available: 999, total: 999 },
        { bag_type: "pay_per_use", is_expired: false, available: 1, total: 2 },
      ],
    })!;
    expect(s.lines).toEqual([
      { label: "plan", available: 100, total: 200 },
      { label: "prepaid", available: 15, total: 150 },
      { label: "payPerUse", available: 1, total: 2 },
    ]);
    expect(s.percent).toBe(100);
  });

  it("shows nothing without a source, and an empty bar without capacity", () => {
    expect(summariseCredits({ total: 5, bags: [{ bag_type: "prepaid", is_expired: true }] })).toBeNull();
    expect(summariseCredits({ total: 5, daily_credits: { available: 0, total: 0 } })!.percent).toBe(0);
  });

  it("writes numbers with French grouping and no decimals", () => {
    expect(formatCredits(1234567.6).replace(/\s/g, " ")).toBe("1 234 568");
  });
});
