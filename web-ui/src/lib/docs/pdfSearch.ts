// Finding a word in the text of a PDF's pages and stepping through the matches. Positions are in
// the page's own units (points, origin at the bottom left), as the renderer reports its text.

export interface TextRun {
  str: string;
  /** The run's text matrix [a, b, c, d, e, f]: (e, f) is where its baseline starts. */
  transform: number[];
  width: number;
  height: number;
}

/** A rectangle [x0, y0, x1, y1] in page units. */
export type PageRect = [number, number, number, number];

export interface SearchMatch {
  /** 0-based page. */
  page: number;
  rect: PageRect;
}

/** Every case-insensitive occurrence of `word` within one text run, page after page. */
export function findMatches(pages: readonly (readonly TextRun[])[], word: string): SearchMatch[] {
  const needle = word.trim().toLocaleLowerCase();
  if (!needle) return [];
  const out: SearchMatch[] = [];
  pages.forEach((runs, page) => {
    for (const run of runs) {
      const hay = run.str.toLocaleLowerCase();
      if (!hay) continue;
      const [, , , d, e, f] = run.transform;
      const height = run.height || Math.abs(d) || 10;
      for (let at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + needle.length)) {
        // Letters are taken as equally wide within a run: close enough to mark the word.
        const x0 = e + (run.width * at) / hay.length;
        const x1 = e + (run.width * (at + needle.length)) / hay.length;
        out.push({ page, rect: [x0, f - height * 0.25, x1, f + height * 0.85] });
      }
    }
  });
  return out;
}

/** The match after (or before) `current`, wrapping round at the ends. */
export function stepMatch(current: number, total: number, backwards: boolean): number {
  if (total <= 0) return -1;
  if (current < 0) return backwards ? total - 1 : 0;
  return (current + (backwards ? total - 1 : 1)) % total;
}

/** The counter of the search tool: the current match (from 1), " / " and their number. */
export const matchCounter = (current: number, total: number) => `${total > 0 && current >= 0 ? current + 1 : 0} / ${total}`;
