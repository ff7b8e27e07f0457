// Where the keyboard focus goes when a view replaces the one that held it: the element that
// opened a view remembers its key, the next view's heading (or chosen control) takes the focus
// when it mounts, and going back gives the focus to the element of the remembered key as soon
// as it is drawn again. A request lapses at the user's next key press or pointer press, so a
// late view never takes the focus from where the user has since moved it.

let viewPending = false;
let returnKey: string | null = null;
let listening = false;

function lapse() {
  viewPending = false;
  returnKey = null;
}

function listen() {
  if (listening || typeof document === "undefined") return;
  listening = true;
  document.addEventListener("keydown", lapse, true);
  document.addEventListener("pointerdown", lapse, true);
}

/** The next view target that mounts takes the focus. */
export function focusNextView() {
  listen();
  viewPending = true;
}

/** As focusNextView, for a view changed from outside (a call signal): only when the focus was in
 * the page's main content, which the change replaces, or nowhere. */
export function focusNextViewIfInMain() {
  const at = document.activeElement;
  const main = document.getElementById(MAIN_CONTENT_ID);
  if (!at || at === document.body || main?.contains(at)) focusNextView();
}

/** The id of the page's main content, the target of the skip link. */
export const MAIN_CONTENT_ID = "main-content";

/** Opens a view from the element of `key`: the view takes the focus, Back gives it back to `key`. */
export function openViewFrom(key: string) {
  focusNextView();
  openerKey = key;
}

let openerKey: string | null = null;

/** Leaves a view: the element of the key that opened it takes the focus once drawn (else the next view target). */
export function returnToOpener(fallbackKey?: string) {
  listen();
  viewPending = true;
  returnKey = openerKey ?? fallbackKey ?? null;
  openerKey = null;
}

function take(el: HTMLElement) {
  el.focus({ preventScroll: false });
}

/** Ref of a view's heading (tabIndex -1) or first control: takes a pending view focus. */
export function viewTarget(el: HTMLElement | null) {
  if (!el || !viewPending) return;
  viewPending = false;
  take(el);
}

/** Ref of an element that opens a view: takes the focus back when its view is left. */
export function openerTarget(key: string) {
  return (el: HTMLElement | null) => {
    if (!el || returnKey !== key) return;
    returnKey = null;
    viewPending = false;
    take(el);
  };
}

/** For tests: forgets every request. */
export function resetFocusRequests() {
  lapse();
  openerKey = null;
}
