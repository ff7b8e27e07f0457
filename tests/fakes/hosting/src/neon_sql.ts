// Neon's SQL endpoint (HTTPS).
import { type Ctx, type Service, sendJson } from "./service.ts";

export const neonSql: Service = {
  name: "neonsql",
  base: "",
  handle(ctx: Ctx) {
    sendJson(ctx, 501, { message: "not built yet" });
  },
};
