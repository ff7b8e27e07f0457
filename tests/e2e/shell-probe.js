// A test probe for the desktop suites, injected by test builds of halvo-phone into the main
// window (HALVO_PHONE_TEST_PAGE_SCRIPTS): it draws, over the interface, the shell facts the
// tests read by colour (the backend's health read through the bridge, a backend restart, a
// sign-in callback) and a form the tests type into (the quick-chat shortcut), and F9 restarts the
// program. It lives in the tests: the interface itself has none of this.
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  if (!bridge || bridge.label !== 'main') return;

  var CSS = [
    ':host { all: initial; }',
    '.probe { position: fixed; inset: 0; z-index: 2147483647; display: flex; align-items: center;',
    '  justify-content: center; background: #f59e0b; font-family: "DejaVu Sans", sans-serif; }',
    '.probe[data-state="healthy"] { background: #16a34a; }',
    '.probe[data-state="failed"] { background: #dc2626; }',
    'main { width: min(720px, 92vw); }',
    'h1 { margin: 0 0 4px; color: #fff; font-size: 40px; }',
    '.card { background: #fff; border-radius: 12px; padding: 24px 28px; }',
    '.badge { font-size: 24px; font-weight: bold; margin-bottom: 16px; }',
    '#restart-badge { position: fixed; top: 0; left: 0; padding: 8px 14px; background: #1d4ed8;',
    '  color: #fff; font-size: 16px; }',
    '#deep-link-badge { position: fixed; top: 0; right: 0; padding: 8px 14px; color: #fff;',
    '  font-size: 16px; max-width: 40vw; overflow: hidden; white-space: nowrap; }',
    '#deep-link-badge.expected { background: #7c3aed; }',
    '#deep-link-badge.other { background: #be185d; }',
    'form { margin-top: 12px; display: flex; gap: 10px; align-items: center; flex-wrap: wrap;',
    '  padding: 12px 28px; }',
    'input { font: 16px "DejaVu Sans Mono", monospace; width: 16em; }',
    'p { margin: 0; color: #52525b; width: 100%; }',
    '[hidden] { display: none !important; }'
  ].join('\n');
  var HTML = [
    '<div class="probe" data-state="waiting">',
    '<div id="restart-badge" hidden></div><div id="deep-link-badge" hidden></div>',
    '<main><h1>Halvo Zadaz</h1>',
    '<section class="card"><div id="status" class="badge">Waiting for the backend…</div>',
    '<p id="error" hidden></p></section>',
    '<form id="shortcut-form" class="card"><label for="shortcut">Quick-chat shortcut</label>',
    '<input id="shortcut" autocomplete="off" spellcheck="false"><button type="submit">Save</button>',
    '<p id="shortcut-result"></p></form>',
    '</main></div>'
  ].join('');

  function mount() {
    var host = document.createElement('halvo-test-probe');
    document.documentElement.appendChild(host);
    var root = host.attachShadow({ mode: 'open' });
    var style = document.createElement('style');
    style.textContent = CSS;
    root.appendChild(style);
    var wrap = document.createElement('div');
    wrap.innerHTML = HTML;
    root.appendChild(wrap.firstChild);
    run(function (id) { return root.getElementById(id); }, root.querySelector('.probe'));
  }

  function run(el, probe) {
    var attempts = 0, restarts = 0, polling = false;
    function show(state, text) { probe.setAttribute('data-state', state); el('status').textContent = text; }
    function fail(message) {
      show('failed', 'Backend unreachable');
      el('error').hidden = false;
      el('error').textContent = String(message);
    }
    function poll(url, token) {
      attempts += 1;
      return fetch(url + '/', { headers: { 'X-Halvo-Zadaz-Token': token }, cache: 'no-store' })
        .then(function (r) { if (!r.ok) throw new Error('GET / answered ' + r.status); return r.json(); })
        .then(function (health) {
          el('error').hidden = true;
          if (health.status === 'healthy') show('healthy', 'Backend healthy');
          else show('failed', 'Backend answered: ' + (health.status || 'no status'));
        });
    }
    function start() {
      if (polling) return;
      polling = true;
      attempts = 0;
      show('waiting', 'Waiting for the backend…');
      Promise.all([bridge.invoke('get_backend_url'), bridge.invoke('get_backend_token')]).then(function (r) {
        var loop = function () {
          poll(r[0], r[1]).then(function () { polling = false; }, function (e) {
            if (attempts >= 240) { polling = false; fail(e && e.message ? e.message : e); return; }
            setTimeout(loop, 500);
          });
        };
        loop();
      }, function (e) { polling = false; fail(e); });
    }
    bridge.listen('backend-restarted', function () {
      restarts += 1;
      el('restart-badge').hidden = false;
      el('restart-badge').textContent = 'Backend restarted ' + restarts + '×';
      start();
    });
    bridge.listen('deep-link-auth-callback', function (e) {
      var badge = el('deep-link-badge');
      badge.hidden = false;
      badge.className = e.payload === 'halvo-phone://auth/callback?e2e=ok' ? 'expected' : 'other';
      badge.textContent = String(e.payload);
    });
    var form = el('shortcut-form'), input = el('shortcut');
    bridge.invoke('get_global_shortcut').then(function (accel) { input.value = accel; });
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      bridge.invoke('set_global_shortcut', { accelerator: input.value }).then(function () {
        el('shortcut-result').textContent = 'Saved: ' + input.value;
      }, function (e) { el('shortcut-result').textContent = String(e); });
    });
    // F9 restarts the program through the bridge.
    document.addEventListener('keydown', function (ev) {
      if (ev.key === 'F9') bridge.invoke('restart_app');
    });
    input.focus();
    start();
    console.log('[probe] ready');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount);
  else mount();
})();
