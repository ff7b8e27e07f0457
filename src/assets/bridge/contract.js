// The command bridge's contract, injected into the top frame of every window of the program
// before the page's own scripts. The program fills in the four @…@ values for each window.
(function () {
  'use strict';
  var GLOBAL = @GLOBAL@;
  if (Object.prototype.hasOwnProperty.call(window, GLOBAL)) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers[@HANDLER@];
  if (!port) return;
  var nonce = @NONCE@;
  var label = @LABEL@;
  var listeners = new Map();
  function message(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }
  function invoke(command, args) {
    var text;
    try {
      text = JSON.stringify({ nonce: nonce, command: String(command),
                              args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(message(e));
    }
    return port.postMessage(text).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    }, function (e) { throw message(e); });
  }
  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = function (e) { handler(e); };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, GLOBAL, {
    value: Object.freeze({ invoke: invoke, listen: listen, label: label }),
    enumerable: false, writable: false, configurable: false
  });
  Object.defineProperty(window, GLOBAL + '_DISPATCH', {
    value: dispatch, enumerable: false, writable: false, configurable: false
  });
})();
