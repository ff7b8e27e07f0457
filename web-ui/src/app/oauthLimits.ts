// The sign-in flow's timings (useOAuthFlow), in a module of their own so that the browser tests
// read the same values.
export const POLL_MS = 3_000;
export const FLOW_LIMIT_MS = 300_000;
export const POPUP_CHECK_MS = 500;
export const POPUP_CLOSE_GRACE_MS = 300;
/** The code of a flow that did not finish within FLOW_LIMIT_MS. */
export const FLOW_TIMED_OUT = "timed_out";
