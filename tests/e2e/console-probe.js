// A test probe for the desktop recording tests, injected by test builds of halvo-phone into the
// main window (HALVO_PHONE_TEST_PAGE_SCRIPTS). It draws nothing: it writes to the console (which
// test builds put on standard error) where the phone console's start button and the side bar's
// stop button are, and the side bar's history entry and the first call of the history, so that
// the tests click them as a user would, each transcript line the console shows, the summary of a
// past call's analysis once it shows, and what holds the keyboard focus whenever that changes
// (for the keyboard tests); F9 restarts the program. It lives in the tests: the interface has none of this.
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  if (!bridge || bridge.label !== 'main') return;

  var TARGETS = {
    'start-recording': '[data-testid="start-recording"]',
    'stop-recording': '[data-testid="active-call"] button',
    'history-link': 'a[href="/phone/history"]',
    'call-history-row': '[data-testid="call-history-row"]'
  };
  var last = {};
  var seen = 0;

  function place(name, selector) {
    var e = document.querySelector(selector);
    var r = e && e.getBoundingClientRect();
    var at = r && r.width > 0 ? Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2) : 'gone';
    if (last[name] !== at) {
      last[name] = at;
      console.log('[probe] ' + name + ' ' + (at === 'gone' ? 'gone' : 'at ' + at));
    }
  }

  function transcripts() {
    var lines = document.querySelectorAll('[data-testid="transcript-entry"]');
    if (lines.length < seen) seen = 0;
    for (var i = seen; i < lines.length; i++) {
      console.log('[probe] transcript ' + lines[i].getAttribute('data-speaker') + ' ' + lines[i].textContent);
    }
    seen = lines.length;
  }

  var lastSummary = null;
  function analysis() {
    var e = document.querySelector('[data-testid="card-ai-summary"] p');
    var text = e ? e.textContent : null;
    if (text !== lastSummary) {
      lastSummary = text;
      if (text) console.log('[probe] analysis ' + text);
    }
  }

  var lastFocus = null;
  function focusNow() {
    var e = document.activeElement;
    var what = !e || e === document.body ? 'BODY'
      : e.getAttribute('data-testid') || e.tagName + ' ' + (e.getAttribute('aria-label') || e.textContent || '').trim().slice(0, 60);
    if (what !== lastFocus) {
      lastFocus = what;
      console.log('[probe] focus ' + what);
    }
  }
  document.addEventListener('focusin', focusNow);
  document.addEventListener('focusout', function () { setTimeout(focusNow, 0); });

  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'F9') bridge.invoke('restart_app');
  });
  setInterval(function () {
    for (var name in TARGETS) place(name, TARGETS[name]);
    transcripts();
    analysis();
    focusNow();
  }, 200);
  console.log('[probe] ready');
})();
