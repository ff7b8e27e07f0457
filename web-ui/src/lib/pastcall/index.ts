export * from "./call";
export * from "./useCallAnalysis";
export * from "./useCallDetails";
export * from "./useCopiedMark";
export * from "./useDashboardSettings";
export * from "./usePastCallData";
export * from "./format";
