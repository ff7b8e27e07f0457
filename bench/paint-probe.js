// Injected by the call benchmark into the main window of a test build: writes to the console the
// moment each new transcript line of the phone console is painted (the first frame after it
// entered the page), and the moment each marked transcript ("mark-<id>") reached the page on one
// of its sockets, on the epoch clock the benchmark shares.
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  if (!bridge || bridge.label !== 'main') return;
  var now = function () {
    return (performance.timeOrigin + performance.now()).toFixed(1);
  };
  // The page's sockets, each with a listener of ours that runs before the page's own.
  var Native = window.WebSocket;
  var Probed = function (url, protocols) {
    var ws = protocols === undefined ? new Native(url) : new Native(url, protocols);
    ws.addEventListener('message', function (e) {
      var m = typeof e.data === 'string' && /mark-(\d+)/.exec(e.data);
      if (m) console.log('[bench] received mark-' + m[1] + ' ' + now());
    });
    return ws;
  };
  Probed.prototype = Native.prototype;
  ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (k) {
    Probed[k] = Native[k];
  });
  window.WebSocket = Probed;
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
            console.log('[bench] painted ' + text + ' ' + now());
          }, 0);
        });
      })(text);
    }
  }).observe(document.documentElement, { childList: true, subtree: true, characterData: true });
})();
