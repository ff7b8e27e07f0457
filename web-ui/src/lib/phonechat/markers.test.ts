import { describe, expect, it } from "vitest";
import { parseSayBlocks, parseSourceTags } from "./markers";

describe("parseSayBlocks", () => {
  it.each([
    ["no block", "Just advice.", "Just advice.", []],
    ["one block after advice", "Ask for the date.\n\n<say> When suits you? </say>", "Ask for the date.", ["When suits you?"]],
    ["blocks only", "<say>Hello</say>\n<say>Goodbye</say>", "", ["Hello", "Goodbye"]],
    ["block across lines, shortest match", "a <say>one\ntwo</say> b <say>three</say> c", "a  b  c", ["one\ntwo", "three"]],
    ["stray tags are removed", "<say>kept</say> tail </say> and <say>open", "tail  and open", ["kept"]],
    ["empty block", "x <say>  </say>", "x", [""]],
  ])("%s", (_, text, remaining, blocks) => {
    expect(parseSayBlocks(text)).toEqual({ remaining, sayBlocks: blocks });
  });
});

describe("parseSourceTags", () => {
  it.each([
    ["no tag", "Plain answer", "Plain answer", []],
    ["[src:2] and [src:2:1] are one source", "Voir [src:2] et [src:2:1]", "Voir  et", [{ docIndex: 2, pageNumber: 1 }]],
    ["page given", "See [src:3:7].", "See .", [{ docIndex: 3, pageNumber: 7 }]],
    [
      "order of first appearance, distinct pairs",
      "[src:4:2] a [src:1] b [src:4:2] c [src:4:3]",
      "a  b  c",
      [
        { docIndex: 4, pageNumber: 2 },
        { docIndex: 1, pageNumber: 1 },
        { docIndex: 4, pageNumber: 3 },
      ],
    ],
    ["malformed tags stay", "[src:] [src:a] [src:1:] [ src:1]", "[src:] [src:a] [src:1:] [ src:1]", []],
  ])("%s", (_, text, clean, sources) => {
    expect(parseSourceTags(text)).toEqual({ cleanContent: clean, sources });
  });
});
