export * from "./store";
export * from "./health";
export * from "./MediaProvider";
export * from "./useDictation";
export * from "./dictation";
