// The accessibility audit of a page: axe-core's WCAG 2.1 A and AA rules, run in the page. The
// only findings let through are the contrasts of the theme's own colour pairs below 4.5:1, each
// named here, so that any other finding, or a pair that is not one of these, fails the test.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/** A theme token's colour as axe writes it ("#rrggbb"), from its HSL triplet. */
export function tokenHex(hsl: string): string {
  const [h, s, l] = hsl.split(/\s+/).map((v) => parseFloat(v));
  const sat = s! / 100;
  const light = l! / 100;
  const k = (n: number) => (n + h! / 30) % 12;
  const a = sat * Math.min(light, 1 - light);
  const f = (n: number) => light - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return `#${[f(0), f(8), f(4)].map((x) => Math.round(x * 255).toString(16).padStart(2, "0")).join("")}`;
}

interface TokenContrast {
  name: string;
  fg: string;
  /** The background, when only this pair is meant; any background otherwise. */
  bg?: string;
}

/** The theme's own pairs that stay below 4.5:1 (its colours are kept as they are). */
export const TOKEN_CONTRASTS: TokenContrast[] = [
  { name: "primary with its text, dark (3.21:1)", fg: tokenHex("176 64% 94%"), bg: tokenHex("179 100% 30%") },
  { name: "primary with its text, light (2.55:1)", fg: tokenHex("210 40% 98%"), bg: tokenHex("176 64% 42%") },
  { name: "primary as text, dark", fg: tokenHex("179 100% 30%") },
  { name: "primary as text, light", fg: tokenHex("176 64% 42%") },
  { name: "muted text, light (3.27:1)", fg: tokenHex("0 0% 55.6%") },
  { name: "destructive text, dark (2.16:1)", fg: tokenHex("0 62.8% 40.6%") },
];

interface AxeNode {
  target: string[];
  failureSummary?: string;
  any: Array<{ id: string; data?: { fgColor?: string; bgColor?: string; contrastRatio?: number } | null }>;
}
interface AxeViolation {
  id: string;
  nodes: AxeNode[];
}

function tokenPair(node: AxeNode): string | undefined {
  const data = node.any.find((c) => c.id === "color-contrast")?.data;
  if (!data?.fgColor) return undefined;
  const fg = data.fgColor.toLowerCase();
  const bg = data.bgColor?.toLowerCase();
  return TOKEN_CONTRASTS.find((p) => p.fg === fg && (p.bg === undefined || p.bg === bg))?.name;
}

/** The audit's findings on the page as it is now, one line each; the theme's pairs are left out. */
export async function audit(page: Page): Promise<string[]> {
  // Finite animations (rows fading in) are run to their end, so colours are read as they stay.
  await page.evaluate(() => {
    for (const a of document.getAnimations()) if (a.effect?.getComputedTiming().iterations !== Infinity) a.finish();
  });
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (ctx: Document, opts: object) => Promise<{ violations: unknown[] }> } }).axe;
    const result = await axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
      resultTypes: ["violations"],
      // axe would fetch the cross-origin font stylesheet again to read it, which the page's policy refuses.
      preload: false,
    });
    return result.violations as unknown[];
  });
  const found: string[] = [];
  for (const v of violations as AxeViolation[]) {
    for (const node of v.nodes) {
      if (v.id === "color-contrast" && tokenPair(node)) continue;
      const data = node.any.find((c) => c.data && "fgColor" in (c.data as object))?.data;
      const colours = data ? ` (${data.fgColor} on ${data.bgColor}, ${data.contrastRatio}:1)` : "";
      found.push(`${v.id}: ${node.target.join(" ")}${colours}`);
    }
  }
  return found;
}

/** The contrast of the focused element's focus ring (its box shadow's colour) with the page's background. */
export async function focusRingContrast(page: Page): Promise<number> {
  return page.evaluate(() => {
    const rgb = (text: string) => Array.from(text.matchAll(/rgba?\(([^)]+)\)/g)).map((m) => m[1]!.split(/[\s,/]+/).map(Number));
    const ring = rgb(getComputedStyle(document.activeElement!).boxShadow).filter((c) => c.length < 4 || c[3]! > 0).at(-1);
    const page = rgb(getComputedStyle(document.body).backgroundColor)[0]!;
    if (!ring) return 0;
    const lum = (c: number[]) => {
      const [r, g, b] = c.slice(0, 3).map((v) => {
        const x = v / 255;
        return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
    };
    const [hi, lo] = [lum(ring), lum(page)].sort((a, b) => b - a);
    return (hi! + 0.05) / (lo! + 0.05);
  });
}
