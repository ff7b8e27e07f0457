export * from "./store";
export * from "./health";
export * from "./MediaProvider";
