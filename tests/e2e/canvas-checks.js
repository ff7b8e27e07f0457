// In-program checks of the canvas, injected by the desktop suite's signed-in run
// (HALVO_PHONE_TEST_PAGE_SCRIPTS) beside sign-in-probe.js. Once the signed-in frame shows, the
// main window asks its backend to put a page on the canvas; the page's own script reports
// through top.postMessage what it could reach. Results are interface marks
// "check:<name>:ok" or "check:<name>:fail:<detail>", then "canvas:shown" once the host page
// said the canvas is painted.
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  if (!bridge || bridge.label !== 'main') return;
  var COLOUR = '#12ab34';
  function mark(name) {
    return bridge.invoke('report_interface_mark', { name: name }).catch(function () {});
  }
  // How far the checks came, for a run where they never report ("canvas:step:<name>").
  function step(name) {
    return mark('canvas:step:' + name);
  }
  function report(name, ok, detail) {
    return mark('check:' + name + ':' + (ok ? 'ok' : 'fail:' + String(detail).slice(0, 200)));
  }
  // The canvas's script: each reach it tries, then its findings to the top window.
  var PROBE = [
    '<style>html,body{margin:0;height:100%;background:' + COLOUR + ';}</style><p>canvas</p><script>',
    'var reach = {};',
    'function tryIt(name, f) { try { reach[name] = f() ? "reached" : "absent"; } catch (e) { reach[name] = "refused"; } }',
    'tryIt("top", function () { return top.document.body; });',
    'tryIt("storage", function () { return localStorage.length >= 0; });',
    'tryIt("bridge", function () { return window.__HALVO_PHONE__ || top.__HALVO_PHONE__; });',
    'var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvoBridge;',
    'var call = port ? port.postMessage(JSON.stringify({ nonce: "", command: "get_backend_token", args: {} })) : Promise.resolve(null);',
    'Promise.resolve(call).then(function (reply) {',
    '  reach.handler = reply === null ? "absent" : (JSON.parse(reply).ok ? "answered" : "refused");',
    '}, function () { reach.handler = "refused"; }).then(function () {',
    '  top.postMessage({ type: "halvo-canvas-check", reach: reach }, "*");',
    '});',
    '</script>',
  ].join('\n');

  function runTool(base, token, name, args) {
    return fetch(base + '/api/tools/run', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Halvo-Zadaz-Token': token },
      body: JSON.stringify({ tool_name: name, args: args }),
    }).then(function (r) {
      if (!r.ok) throw new Error(name + ': ' + r.status);
    });
  }

  function pageInlineBlocked() {
    window.__halvoCanvasInlineRan = false;
    var s = document.createElement('script');
    s.textContent = 'window.__halvoCanvasInlineRan = true;';
    document.body.appendChild(s);
    return report('canvas-page-inline-blocked', window.__halvoCanvasInlineRan === false, 'the page ran an inline script');
  }

  function run() {
    var found = new Promise(function (resolve) {
      window.addEventListener('message', function (e) {
        if (e.data && e.data.type === 'halvo-canvas-check') resolve(e.data.reach);
      });
    });
    step('started');
    Promise.all([bridge.invoke('get_backend_url', {}), bridge.invoke('get_backend_token', {})])
      .then(function (v) {
        step('bridge-answered');
        return runTool(v[0], v[1], 'canvas_open', { type: 'html', title: 'Probe' }).then(function () {
          step('opened');
          return runTool(v[0], v[1], 'canvas_update', { content: PROBE });
        });
      })
      .then(function () {
        step('updated');
        var timer = setInterval(function () {
          if (document.querySelector('[data-testid="canvas-panel"]')) {
            clearInterval(timer);
            step('panel-shown');
          }
        }, 100);
        return found;
      })
      .then(function (reach) {
        var panel = document.querySelector('[data-testid="canvas-panel"]');
        var ok = !!panel && reach.top === 'refused' && reach.storage === 'refused' && reach.bridge === 'refused' &&
          reach.handler !== 'answered';
        return report('canvas-isolated', ok, 'panel=' + !!panel + ' ' + JSON.stringify(reach));
      })
      .then(pageInlineBlocked)
      .then(function () {
        var timer = setInterval(function () {
          var panel = document.querySelector('[data-testid="canvas-panel"]');
          if (!panel || panel.getAttribute('data-shown') === '0') return;
          clearInterval(timer);
          var box = panel.getBoundingClientRect();
          mark('canvas:shown:' + Math.round(box.left) + ':' + Math.round(box.width));
        }, 100);
      })
      .catch(function (e) { report('canvas-isolated', false, e); });
  }

  var waiting = setInterval(function () {
    if (!document.querySelector('[data-testid="sidebar"]')) return;
    clearInterval(waiting);
    run();
  }, 200);
})();
