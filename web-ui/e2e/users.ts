// The users and row ids of one browser test file, derived from the file's name. The files run
// side by side against one fake cloud: a user, an organisation or a team of one file's own is
// never another's, so no file can change what another reads. The shared backend's user
// (USER_ID of global-setup.ts) is only read by the files that use that backend; no file seeds
// or changes it.
import { createHash } from "node:crypto";
import { basename } from "node:path";
import { fileURLToPath } from "node:url";

export interface TestUser {
  id: string;
  email: string;
  username: string;
}

/** A UUID (version 4 in form) drawn from `text`. */
function uuidOf(text: string): string {
  const h = createHash("sha256").update(text).digest("hex").split("");
  h[12] = "4";
  h[16] = "89ab"[parseInt(h[16]!, 16) % 4]!;
  const x = h.join("");
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20, 32)}`;
}

/** The ids of the test file whose `import.meta.url` is `fileUrl`. */
export function fileIds(fileUrl: string) {
  // No dot is left in the name, so "<file>.<role>" names one file's user only.
  const file = basename(fileURLToPath(fileUrl)).replace(/(\.e2e)?\.ts$/, "");
  if (file.includes(".")) throw new Error(`${file}: a test file's name has no dot but the .e2e.ts`);
  return {
    /** A user of this file's own; `role` tells several of them apart. */
    user(role?: string): TestUser {
      const name = role ? `${file}.${role}` : file;
      return { id: uuidOf(`user:${name}`), email: `${name}@example.test`, username: name };
    },
    /** The id of another row of this file's own (an organisation, a team). */
    id(label: string): string {
      return uuidOf(`row:${file}.${label}`);
    },
  };
}
