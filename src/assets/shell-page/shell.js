// A small page of the desktop shell: it reads the backend's address and token through the
// command bridge and shows the backend's health as the backend itself reports it.
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  var el = function (id) { return document.getElementById(id); };
  var route = (window.location.hash || '').replace(/^#/, '');

  if (route && route !== '/') {
    // The three panels: they only say which one they are.
    document.body.className = 'panel';
    el('status').hidden = true;
    el('window-label').textContent = route;
    return;
  }

  function show(state, badge) {
    document.body.setAttribute('data-state', state);
    el('status-badge').textContent = badge;
  }
  function fail(message) {
    show('failed', 'Backend unreachable');
    var e = el('error');
    e.hidden = false;
    e.textContent = String(message);
  }

  if (!bridge) { fail('the command bridge is missing'); return; }
  el('window-label').textContent = 'window: ' + bridge.label;

  var attempts = 0, restarts = 0, polling = false;
  var POLL_MS = 500, MAX_ATTEMPTS = 240;

  function poll(url, token) {
    attempts += 1;
    el('attempts').textContent = String(attempts);
    return fetch(url + '/', { headers: { 'X-Halvo-Zadaz-Token': token }, cache: 'no-store' })
      .then(function (r) {
        if (!r.ok) throw new Error('GET / answered ' + r.status);
        return r.json();
      })
      .then(function (health) {
        el('backend-service').textContent = health.service || '–';
        el('backend-version').textContent = health.version || '–';
        el('backend-status').textContent = health.status || '–';
        el('backend-time').textContent = health.time || '–';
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
    Promise.all([bridge.invoke('get_backend_url'), bridge.invoke('get_backend_token'),
                 bridge.invoke('get_app_version')])
      .then(function (r) {
        var url = r[0], token = r[1];
        el('backend-url').textContent = url;
        el('backend-token').textContent = token.length + ' hex characters';
        el('app-version').textContent = r[2];
        var loop = function () {
          poll(url, token).then(function () { polling = false; }, function (e) {
            if (attempts >= MAX_ATTEMPTS) { polling = false; fail(e && e.message ? e.message : e); return; }
            setTimeout(loop, POLL_MS);
          });
        };
        loop();
      }, function (e) { polling = false; fail(e); });
  }

  bridge.listen('backend-restarted', function () {
    restarts += 1;
    el('restarts').textContent = String(restarts);
    var badge = el('restart-badge');
    badge.hidden = false;
    badge.textContent = 'Backend restarted ' + restarts + '×';
    start();
  });
  // Sign-in callbacks handed over by later launches: the badge says whether the address came
  // through unchanged (the desktop suite sends "halvo-phone://auth/callback?e2e=ok").
  bridge.listen('deep-link-auth-callback', function (e) {
    var url = e.payload;
    var badge = el('deep-link-badge');
    badge.hidden = false;
    badge.className = url === 'halvo-phone://auth/callback?e2e=ok' ? 'expected' : 'other';
    badge.textContent = String(url);
  });
  // The quick-chat shortcut, read and changed through the bridge.
  var form = el('shortcut-form'), input = el('shortcut'), result = el('shortcut-result');
  bridge.invoke('get_global_shortcut').then(function (accel) { input.value = accel; });
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    bridge.invoke('set_global_shortcut', { accelerator: input.value }).then(function () {
      form.setAttribute('data-result', 'saved');
      result.textContent = 'Saved: ' + input.value;
    }, function (e) {
      form.setAttribute('data-result', 'refused');
      result.textContent = String(e);
    });
  });
  // The meeting recording: the form starts it for the meeting id typed in, and stops it.
  var capture = el('capture-form'), meeting = el('meeting-id'), captureButton = el('capture-button');
  var captureResult = el('capture-result');
  function showCapture(state) {
    capture.setAttribute('data-result', state.recording ? 'recording' : 'stopped');
    captureButton.textContent = state.recording ? 'Stop recording' : 'Start recording';
    captureResult.textContent = state.recording ? 'Recording ' + state.meeting_id
                                                : 'Stopped' + (state.meeting_id ? ' ' + state.meeting_id : '');
  }
  capture.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var recording = capture.getAttribute('data-result') === 'recording';
    var call = recording ? bridge.invoke('stop_meeting_capture')
                         : bridge.invoke('start_meeting_capture', { meetingId: meeting.value });
    call.then(showCapture, function (e) {
      capture.setAttribute('data-result', 'refused');
      captureResult.textContent = String(e);
    });
  });
  start();
})();
