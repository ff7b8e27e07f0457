// The credits block's figures: what is available from each source and how full the bar is.

export interface CreditBag {
  bag_type?: string;
  is_expired?: boolean;
  available?: number;
  total?: number;
}

export interface Credits {
  total?: number;
  subscription_details?: { balance?: number; allocated?: number } | null;
  bags?: CreditBag[] | null;
  daily_credits?: { available?: number; total?: number } | null;
}

export interface CreditLine {
  label: "plan" | "prepaid" | "payPerUse" | "daily";
  available: number;
  total: number;
}

export interface CreditSummary {
  total: number;
  lines: CreditLine[];
  percent: number;
}

const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** Null when there is nothing to show: no plan, no live bag, no daily allowance. */
export function summariseCredits(c: Credits | null | undefined): CreditSummary | null {
  if (!c) return null;
  const live = (type: string) => (c.bags ?? []).filter((b) => b.bag_type === type && b.is_expired === false);
  const sum = (bags: CreditBag[]) => ({
    available: bags.reduce((s, b) => s + n(b.available), 0),
    total: bags.reduce((s, b) => s + n(b.total), 0),
  });
  const prepaid = live("prepaid");
  const payPerUse = live("pay_per_use");
  const lines: CreditLine[] = [];
  const plan = c.subscription_details;
  if (plan) lines.push({ label: "plan", available: n(plan.balance), total: n(plan.allocated) });
  if (prepaid.length) lines.push({ label: "prepaid", ...sum(prepaid) });
  if (payPerUse.length) lines.push({ label: "payPerUse", ...sum(payPerUse) });
  if (c.daily_credits) lines.push({ label: "daily", available: n(c.daily_credits.available), total: n(c.daily_credits.total) });
  if (lines.length === 0) return null;
  const capacity = (plan ? n(plan.allocated) : 0) + sum(prepaid).total + sum(payPerUse).total + (c.daily_credits ? n(c.daily_credits.total) : 0);
  const total = n(c.total);
  const percent = capacity > 0 ? Math.min((total / capacity) * 100, 100) : 0;
  return { total, lines, percent };
}

const grouping = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 0 });
/** Numbers of the block: French digit grouping, no decimals, whatever the language. */
export const formatCredits = (v: number) => grouping.format(v);

