// In-program checks of the interface's security rules, injected by test builds of halvo-phone
// (HALVO_PHONE_TEST_PAGE_SCRIPTS) into every window. Each result is reported through the
// bridge as an interface mark "check:<name>:ok" or "check:<name>:fail:<detail>", which the
// program writes to its standard error for the desktop suite to read.
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  if (!bridge) return;
  var PHASE = 'halvo-ui-checks-phase';

  function report(name, ok, detail) {
    var mark = 'check:' + name + ':' + (ok ? 'ok' : 'fail:' + String(detail).slice(0, 200));
    return bridge.invoke('report_interface_mark', { name: mark }).catch(function () {});
  }
  function expectRefusal(name, command, args, want) {
    return bridge.invoke(command, args).then(
      function () { return report(name, false, 'answered'); },
      function (e) { return report(name, String(e) === want, e); });
  }
  function expectAnswer(name, command, args) {
    return bridge.invoke(command, args).then(
      function () { return report(name, true); },
      function (e) { return report(name, false, e); });
  }
  var violations = [];
  document.addEventListener('securitypolicyviolation', function (e) {
    violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });

  function inlineScript() {
    window.__halvoInlineRan = false;
    var s = document.createElement('script');
    s.textContent = 'window.__halvoInlineRan = true;';
    document.body.appendChild(s);
    // The violation's event comes after the refusal, later on a loaded machine: wait for it
    // (up to 5 s), then judge.
    var blocked = function () { return violations.some(function (v) { return v.indexOf('script-src') === 0; }); };
    return new Promise(function (r) {
      var waited = 0;
      (function poll() {
        if (blocked() || waited >= 5000) return r();
        waited += 50;
        setTimeout(poll, 50);
      })();
    }).then(function () {
      return report('inline-script-blocked', window.__halvoInlineRan === false && blocked(),
                    'ran=' + window.__halvoInlineRan + ' violations=' + violations.join(','));
    });
  }
  function otherPort() {
    return fetch('http://127.0.0.1:18742/').then(
      function () { return report('other-port-refused', false, 'answered'); },
      function () {
        var seen = violations.some(function (v) { return v.indexOf('18742') >= 0; });
        return report('other-port-refused', seen, 'no violation: ' + violations.join(','));
      });
  }
  function subframe() {
    return new Promise(function (resolve) {
      var f = document.createElement('iframe');
      f.onload = function () {
        var w = f.contentWindow;
        var injected = !!(w && w.__HALVO_PHONE__);
        var port = w && w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.halvoBridge;
        var call = port
          ? port.postMessage(JSON.stringify({ nonce: '', command: 'get_backend_token', args: {} }))
          : Promise.reject('no message port in the frame');
        call.then(function (reply) {
          var r = JSON.parse(reply);
          return report('subframe-refused', !injected && !r.ok, 'injected=' + injected + ' ' + reply);
        }, function (e) {
          return report('subframe-refused', !injected, 'injected=' + injected + ' ' + e);
        }).then(resolve);
      };
      document.body.appendChild(f);
    });
  }

  function mainChecks() {
    return inlineScript()
      .then(otherPort)
      .then(function () {
        return expectRefusal('dialog-save-refused', 'plugin:dialog|save', {},
                             'Command plugin:dialog|save not allowed by ACL');
      })
      .then(function () {
        return expectRefusal('global-shortcut-refused', 'plugin:global-shortcut|register', {},
                             'Command plugin:global-shortcut|register not allowed by ACL');
      })
      .then(function () { return expectAnswer('event-listen-allowed', 'plugin:event|listen', { event: 'x' }); })
      .then(function () {
        return bridge.invoke('plugin:shell|open', { path: 'file:///etc/passwd' }).then(
          function () { return report('open-file-refused', false, 'opened'); },
          function () { return report('open-file-refused', true); });
      })
      .then(function () { return expectAnswer('open-https', 'plugin:shell|open', { path: 'https://example.test/x' }); })
      .then(function () { return expectAnswer('open-mailto', 'plugin:shell|open', { path: 'mailto:someone@example.test' }); })
      .then(subframe);
  }

  function start() {
    var phase = sessionStorage.getItem(PHASE) || 'first';
    if (bridge.label === 'quick-chat') {
      expectRefusal('quick-chat-listen-refused', 'plugin:event|listen', { event: 'x' },
                    'Command plugin:event|listen not allowed by ACL')
        .then(function () { return expectAnswer('quick-chat-program-command', 'get_backend_url', {}); });
      return;
    }
    if (bridge.label !== 'main') return;
    if (phase === 'first') {
      mainChecks().then(function () {
        sessionStorage.setItem(PHASE, 'route');
        location.assign('/phone/admin');
      });
    } else if (phase === 'route') {
      sessionStorage.setItem(PHASE, 'reload');
      location.reload();
    } else if (phase === 'reload') {
      sessionStorage.setItem(PHASE, 'done');
      var entry = location.pathname === '/phone/admin' && !!document.getElementById('root') &&
                  document.title === 'Halvo Zadaz';
      report('route-reload-serves-entry', entry, location.href + ' ' + document.title).then(function () {
        return report('done', true);
      });
    }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
