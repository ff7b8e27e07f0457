// A test probe for the desktop senses test, injected by test builds of halvo-phone into every
// window (HALVO_PHONE_TEST_PAGE_SCRIPTS). It draws nothing: it writes to the console (which test
// builds put on standard error) each sense socket a window opens, when its event socket opens,
// and, once the page is up, whether the web engine takes MP3 streams in a media source. It lives in the tests: the interface has none of this.
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  var label = bridge ? bridge.label : 'none';

  var Native = window.WebSocket;
  function Probed(url, protocols) {
    var m = /\/ws\/(audio|camera)(\?|$)/.exec(String(url));
    if (m) console.log('[probe] sense-socket ' + m[1] + ' ' + label);
    var ws = protocols === undefined ? new Native(url) : new Native(url, protocols);
    if (/\/ws(\?|$)/.test(String(url))) {
      ws.addEventListener('open', function () { console.log('[probe] event-socket open ' + label); });
    }
    return ws;
  }
  Probed.prototype = Native.prototype;
  ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (k) { Probed[k] = Native[k]; });
  window.WebSocket = Probed;

  window.addEventListener('load', function () {
    var mse = typeof MediaSource !== 'undefined' && MediaSource.isTypeSupported('audio/mpeg');
    console.log('[probe] mse-mpeg ' + label + ' ' + mse);
  });
})();
