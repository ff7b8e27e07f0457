// Injected by the canvas benchmark into the main window (Chromium with the bridge double, or
// halvo-phone-bench): once the signed-in frame shows, it asks the backend to put a page of
// about 200 KB on the canvas again and again, then to move through a deck, each time waiting
// for the canvas host's "shown". For each it notes when the backend's message reached the
// page's socket, the first frame after that arrival (the reference), and the "shown" answer, on
// the page's clock, and writes "[bench] canvas <kind> <arrival→shown> <arrival→reference>"
// lines, then "[bench] canvas done".
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  if (!bridge || bridge.label !== 'main') return;
  var UPDATES = Number(window.__CANVAS_BENCH_UPDATES__ || 60);
  var NAVIGATIONS = Number(window.__CANVAS_BENCH_NAVIGATIONS__ || 60);
  var WARM = 3;
  var now = function () { return performance.now(); };

  var pending = null; // the message being measured: {kind, arrival, reference}
  var waiters = [];
  var Native = window.WebSocket;
  var Probed = function (url, protocols) {
    var ws = protocols === undefined ? new Native(url) : new Native(url, protocols);
    ws.addEventListener('message', function (e) {
      if (typeof e.data !== 'string') return;
      var head = e.data.slice(0, 48);
      if (head.indexOf('"canvas_update"') < 0 && head.indexOf('"canvas_navigate"') < 0) return;
      if (!pending || pending.arrival !== undefined) return;
      var p = pending;
      p.arrival = now();
      requestAnimationFrame(function () {
        setTimeout(function () { p.reference = now(); settle(); }, 0);
      });
    });
    return ws;
  };
  Probed.prototype = Native.prototype;
  ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (k) { Probed[k] = Native[k]; });
  window.WebSocket = Probed;
  window.addEventListener('message', function (e) {
    if (!e.data || e.data.type !== 'halvo-canvas-shown' || !pending || pending.arrival === undefined) return;
    if (pending.shown === undefined) pending.shown = now();
    settle();
  });
  function settle() {
    if (!pending || pending.shown === undefined || pending.reference === undefined) return;
    var done = pending;
    pending = null;
    waiters.splice(0).forEach(function (w) { w(done); });
  }
  function measured(kind, send) {
    return new Promise(function (resolve) {
      pending = { kind: kind };
      waiters.push(resolve);
      send();
    });
  }

  var base, token;
  function tool(name, args) {
    return fetch(base + '/api/tools/run', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Halvo-Zadaz-Token': token },
      body: JSON.stringify({ tool_name: name, args: args }),
    }).then(function (r) { if (!r.ok) throw new Error(name + ': ' + r.status); });
  }
  function page(i) {
    var rows = [];
    for (var k = 0; rows.length * 100 < 200000; k++) {
      rows.push('<p>Row ' + k + ' of page ' + i + ': ' + 'lorem ipsum dolor sit amet '.repeat(3) + '</p>');
    }
    return '<!DOCTYPE html><html><body style="background:#101820;color:#eee">' + rows.join('') + '</body></html>';
  }
  function line(p) {
    console.log('[bench] canvas ' + p.kind + ' ' + (p.shown - p.arrival).toFixed(2) + ' ' + (p.reference - p.arrival).toFixed(2));
  }
  function repeat(n, step) {
    var chain = Promise.resolve();
    for (var i = 0; i < n; i++) (function (i) { chain = chain.then(function () { return step(i); }); })(i);
    return chain;
  }

  function run() {
    Promise.all([bridge.invoke('get_backend_url', {}), bridge.invoke('get_backend_token', {})])
      .then(function (v) { base = v[0]; token = v[1]; return tool('canvas_open', { type: 'html', title: 'Bench' }); })
      .then(function () {
        return repeat(WARM + UPDATES, function (i) {
          return measured('update', function () { tool('canvas_update', { content: page(i) }); }).then(function (p) {
            if (i >= WARM) line(p);
          });
        });
      })
      .then(function () { return tool('canvas_open', { type: 'slides', title: 'Deck' }); })
      .then(function () {
        return repeat(3, function (i) {
          return measured('slide', function () {
            tool('canvas_add_slide', { title: 'Slide ' + i, content: '<p>' + 'point '.repeat(200) + '</p>' });
          });
        });
      })
      .then(function () {
        return repeat(WARM + NAVIGATIONS, function (i) {
          return measured('navigate', function () { tool('canvas_navigate', { slide: i % 3 }); }).then(function (p) {
            if (i >= WARM) line(p);
          });
        });
      })
      .then(function () { return tool('canvas_close', {}); })
      .then(function () { console.log('[bench] canvas done'); })
      .catch(function (e) { console.log('[bench] canvas failed ' + e); });
  }

  var waiting = setInterval(function () {
    if (!document.querySelector('[data-testid="sidebar"]')) return;
    clearInterval(waiting);
    run();
  }, 200);
})();
