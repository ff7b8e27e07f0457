// Injected by the desktop suite's sign-in run (HALVO_PHONE_TEST_PAGE_SCRIPTS): in the main
// window it presses the sign-in button once the sign-in screen shows, and reports through the
// bridge as interface marks "signin:screen" and then "signin:signed-in" once the side bar of the
// signed-in frame is drawn. Then it opens the history's first call and its Documents tab, and
// reports "docs:rendered:<pages>" once the PDF viewer has drawn the document's first page.
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  if (!bridge || bridge.label !== 'main') return;
  function mark(name) {
    return bridge.invoke('report_interface_mark', { name: name }).catch(function () {});
  }
  function first(selector, text) {
    var all = Array.prototype.slice.call(document.querySelectorAll(selector));
    return all.filter(function (e) { return !text || text.test(e.textContent || ''); })[0];
  }
  // Each step waits for its element, presses it and moves on.
  var docsSteps = [
    function () { return first('a[href="/phone/history"]'); },
    function () { return first('[data-testid="call-history-row"]'); },
    function () { return first('[role="tab"]', /Documents/); },
  ];
  function openPastCallDocs() {
    var step = 0;
    var timer = setInterval(function () {
      if (step < docsSteps.length) {
        var target = docsSteps[step]();
        if (target) { target.click(); step++; }
        return;
      }
      if (document.querySelector('[data-page-number="1"] canvas[data-rendered]')) {
        clearInterval(timer);
        var count = document.querySelector('[data-testid="pdf-page-count"]');
        mark('docs:rendered:' + (count ? count.textContent : '?'));
      }
    }, 200);
  }
  var clicked = false;
  var timer = setInterval(function () {
    if (document.querySelector('[data-testid="sidebar"]')) {
      clearInterval(timer);
      mark('signin:signed-in');
      openPastCallDocs();
      return;
    }
    if (clicked) return;
    var button = first('button', /Sign in with Halvo|Se connecter avec Halvo/);
    if (!button) return;
    clicked = true;
    mark('signin:screen');
    button.click();
  }, 200);
})();
