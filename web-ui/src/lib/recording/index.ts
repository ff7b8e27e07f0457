export * from "./ActiveCallProvider";
export * from "./errors";
export * from "./transcript";
export * from "./useCallRecording";
export { uuidV4 } from "./uuid";
