export { CallHistory, CallHistoryDateGroup, CallHistoryEmptyState, CallHistoryItemRow, CallHistoryLoading } from "./CallHistory";
export { getCallIcon } from "./callIcon";
