// Injected by the desktop suite's install run (HALVO_PHONE_TEST_PAGE_SCRIPTS): writes every
// content-security-policy refusal of the page to the console (the program copies it to its
// output) as "[policy] blocked <directive> <address>".
(function () {
  'use strict';
  document.addEventListener('securitypolicyviolation', function (e) {
    console.log('[policy] blocked ' + e.violatedDirective + ' ' + e.blockedURI);
  });
})();
