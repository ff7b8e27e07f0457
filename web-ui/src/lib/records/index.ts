export * from "./types";
export * from "./client";
export * from "./sessions";
export * from "./teams";
