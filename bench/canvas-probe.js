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
  var DECK_TURN = 'canvas-bench-deck'; // the benchmark scripts the model's answers to it
  var WARM = 3;
  var now = function () { return performance.now(); };

  var sockets = 0;
  var pending = null; // the message being measured: {kind, done, arrival, reference, shown}
  var passive = null; // while the backend's own turn moves through the deck: what takes each one
  var overlaps = 0;   // navigations that came before the one before them was shown
  var Native = window.WebSocket;
  function arrive(p) {
    p.arrival = now();
    requestAnimationFrame(function () {
      setTimeout(function () { p.reference = now(); settle(p); }, 0);
    });
  }
  var Probed = function (url, protocols) {
    var ws = protocols === undefined ? new Native(url) : new Native(url, protocols);
    sockets += 1;
    ws.addEventListener('message', function (e) {
      if (typeof e.data !== 'string') return;
      var head = e.data.slice(0, 48);
      if (passive && head.indexOf('"canvas_navigate"') >= 0) {
        if (pending) overlaps += 1;
        pending = { kind: 'navigate', done: passive };
        arrive(pending);
        return;
      }
      if (head.indexOf('"canvas_update"') < 0) return;
      if (!pending || pending.arrival !== undefined) return;
      arrive(pending);
    });
    return ws;
  };
  Probed.prototype = Native.prototype;
  ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (k) { Probed[k] = Native[k]; });
  window.WebSocket = Probed;
  var heard = [];
  window.addEventListener('message', function (e) {
    if (e.data && typeof e.data.type === 'string') heard.push(e.data.type + (e.data.seq !== undefined ? '#' + e.data.seq : '') + '@' + now().toFixed(0));
    if (heard.length > 8) heard.shift();
    if (!e.data || e.data.type !== 'halvo-canvas-shown' || !pending || pending.arrival === undefined) return;
    if (pending.shown === undefined) pending.shown = now();
    settle(pending);
  });
  function settle(p) {
    if (p !== pending || p.shown === undefined || p.reference === undefined) return;
    pending = null;
    p.done(p);
  }
  function stuck(p) {
    var el = document.querySelector('[data-testid=canvas-panel]');
    var c = document.querySelector('[data-testid=canvas-counter]');
    console.log('[bench] canvas stuck on ' + p.kind + ': arrival ' + p.arrival + ', next frame ' + p.reference +
      ', shown ' + p.shown + '; heard ' + heard.join(' ') + '; panel ' +
      (el ? 'shown=' + el.getAttribute('data-shown') + ' counter=' + (c ? c.textContent : '-') : 'none') + '; sockets ' + sockets);
  }
  function measured(kind, send) {
    return new Promise(function (resolve) {
      var p = { kind: kind, done: resolve };
      pending = p;
      send();
      // What a measurement that never ends has seen, for the log.
      setTimeout(function () { if (pending === p) stuck(p); }, 20000);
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

  // The deck: one chat turn of the backend's (the benchmark scripts its model) opens a slides
  // canvas, adds three slides and moves through them, one navigation a step; each navigation
  // is measured as it comes. The turn is asked on a socket of the probe's own.
  function deck() {
    return new Promise(function (resolve, reject) {
      var seen = 0;
      passive = function (p) {
        seen += 1;
        if (seen > WARM) line(p);
      };
      var ws = new Native(base.replace(/^http/, 'ws') + '/ws?token=' + encodeURIComponent(token));
      ws.onopen = function () { ws.send(JSON.stringify({ type: 'chat', message: DECK_TURN })); };
      ws.onerror = function () { reject(new Error('the turn socket failed')); };
      var watch = setInterval(function () { if (pending && pending.kind === 'navigate' && now() - pending.arrival > 20000) stuck(pending); }, 20000);
      ws.onmessage = function (e) {
        var m = JSON.parse(e.data);
        if (m.type !== 'chat_end') return;
        clearInterval(watch);
        passive = null;
        ws.close();
        console.log('[bench] canvas overlaps ' + overlaps);
        if (seen <= WARM) reject(new Error('the turn moved through ' + seen + ' slides'));
        else resolve();
      };
    });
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
      .then(deck)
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
