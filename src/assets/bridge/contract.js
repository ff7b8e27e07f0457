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
  // Listening is a framework command: the program confirms the subscription (or refuses it,
  // outside the windows granted it) and only then does the handler hear the event. An event
  // that arrives while a subscription to it awaits its confirmation is kept for it.
  var waiting = new Map();  // event -> events that came while subscriptions were unconfirmed
  function listen(event, handler) {
    var name = String(event);
    var held = waiting.get(name);
    if (!held) { held = { count: 0, payloads: [] }; waiting.set(name, held); }
    held.count += 1;
    function settle() {
      held.count -= 1;
      var early = held.payloads.slice();
      if (held.count === 0) waiting.delete(name);
      return early;
    }
    return invoke('plugin:event|listen', { event: name, target: { kind: 'Any' } }).then(function (id) {
      listeners.set(id, { event: name, handler: handler });
      settle().forEach(function (payload) { deliver(handler, name, payload); });
      return function unlisten() {
        if (!listeners.delete(id)) return;
        invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(function () {});
      };
    }, function (e) { settle(); throw e; });
  }
  function deliver(handler, event, payload) {
    try { handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
  }
  function dispatch(event, payload) {
    var held = waiting.get(event);
    if (held) held.payloads.push(payload);
    Array.from(listeners.values()).forEach(function (l) {
      if (l.event === event) deliver(l.handler, event, payload);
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
