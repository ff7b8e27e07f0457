// Exercises the contract from a page of our own origin and reports what happened.
(function () {
  var results = {};
  var b = window.__HALVO_PHONE__;
  function report() { b.invoke('report', { results: results }); }
  if (!b) { document.title = 'no contract'; return; }
  results.label = b.label;
  window.__HALVO_PHONE__ = 1;
  results.contract_kept = window.__HALVO_PHONE__ === b;
  var foreign = new Promise(function (resolve) {
    window.addEventListener('message', function (e) {
      if (e.data && e.data.foreign) resolve(e.data.foreign);
    });
  });
  var same = document.getElementById('same');
  var sameFrame = new Promise(function (resolve) {
    function run() {
      var h = same.contentWindow.webkit.messageHandlers.halvoBridge;
      h.postMessage(JSON.stringify({ nonce: 'guess', command: 'echo', args: {} }))
        .then(function (r) { resolve(JSON.parse(r).ok ? 'answered' : 'refused'); },
              function () { resolve('refused'); });
    }
    if (same.contentDocument && same.contentDocument.readyState === 'complete') run();
    else same.addEventListener('load', run);
  });
  var got = [];
  var listening = b.listen('ping-event', function (e) { got.push(e.payload); });
  b.invoke('echo', { x: [1, 'two'], y: null })
    .then(function (v) { results.echo = JSON.stringify(v); })
    .then(function () { return b.invoke('async_echo', { z: true }); })
    .then(function (v) { results.async_echo = JSON.stringify(v); })
    .then(function () { return b.invoke('nope'); })
    .then(function () { results.not_found = 'answered'; }, function (e) { results.not_found = e; })
    .then(function () { return b.invoke('fail'); })
    .then(function () { results.failure = 'answered'; }, function (e) { results.failure = e; })
    .then(function () { return b.invoke('echo', 'not an object'); })
    .then(function () { results.bad_args = 'answered'; }, function (e) { results.bad_args = e; })
    .then(function () { return listening; })
    .then(function () { return b.invoke('emit_me', { payload: { n: 1 } }); })
    .then(function () { return new Promise(function (r) { setTimeout(r, 300); }); })
    .then(function () { return listening; })
    .then(function (unlisten) { unlisten(); return b.invoke('emit_me', { payload: { n: 2 } }); })
    .then(function () { return new Promise(function (r) { setTimeout(r, 300); }); })
    .then(function () { results.events = JSON.stringify(got); return sameFrame; })
    .then(function (v) { results.same_origin_frame = v; return foreign; })
    .then(function (v) { results.foreign_frame = v; report(); },
          function (e) { results.error = String(e); report(); });
})();
