// The page's policy allows no generated code: schemas are checked without compiling them. This
// module is imported before any module that makes or uses a schema.
import { config } from "zod/v4/core";

config({ jitless: true });
