// Injected by the call benchmark into the main window of a test build: writes to the console the
// moment each new transcript line of the phone console is painted (the first frame after it
// entered the page), on the epoch clock the benchmark shares.
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  if (!bridge || bridge.label !== 'main') return;
  var seen = new Set(); // by text: the list keeps its last lines and may reuse their elements
  new MutationObserver(function () {
    var lines = document.querySelectorAll('[data-testid="transcript-entry"]');
    for (var i = 0; i < lines.length; i++) {
      var text = lines[i].textContent;
      if (seen.has(text)) continue;
      seen.add(text);
      (function (text) {
        requestAnimationFrame(function () {
          setTimeout(function () {
            console.log('[bench] painted ' + text + ' ' + (performance.timeOrigin + performance.now()).toFixed(1));
          }, 0);
        });
      })(text);
    }
  }).observe(document.documentElement, { childList: true, subtree: true, characterData: true });
})();
