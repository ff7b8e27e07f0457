// Injected by the desktop suite's sign-in run (HALVO_PHONE_TEST_PAGE_SCRIPTS): in the main
// window it presses the sign-in button once the sign-in screen shows, and reports through the
// bridge as interface marks "signin:screen" and then "signin:signed-in" once the side bar of the
// signed-in frame is drawn.
(function () {
  'use strict';
  var bridge = window.__HALVO_PHONE__;
  if (!bridge || bridge.label !== 'main') return;
  function mark(name) {
    return bridge.invoke('report_interface_mark', { name: name }).catch(function () {});
  }
  var clicked = false;
  var timer = setInterval(function () {
    if (document.querySelector('[data-testid="sidebar"]')) {
      clearInterval(timer);
      mark('signin:signed-in');
      return;
    }
    if (clicked) return;
    var buttons = Array.prototype.slice.call(document.querySelectorAll('button'));
    var button = buttons.filter(function (b) { return /Sign in with Halvo|Se connecter avec Halvo/.test(b.textContent || ''); })[0];
    if (!button) return;
    clicked = true;
    mark('signin:screen');
    button.click();
  }, 200);
})();
