export * from "./groups";
export * from "./queries";
export * from "./status";
