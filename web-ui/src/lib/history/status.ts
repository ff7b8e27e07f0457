// The label of a call that did not connect.
export const STATUS_LABEL_KEYS: Readonly<Record<string, string>> = {
  busy: "phone.home.statusBusy",
  canceled: "phone.home.statusCanceled",
  failed: "phone.home.statusFailed",
  "no-answer": "phone.home.statusNoAnswer",
};

/** The key of a failed call's label; "No answer" for a status without a label of its own. */
export function statusLabelKey(status: string | null | undefined): string {
  return (status && Object.prototype.hasOwnProperty.call(STATUS_LABEL_KEYS, status) && STATUS_LABEL_KEYS[status]) || STATUS_LABEL_KEYS["no-answer"]!;
}
