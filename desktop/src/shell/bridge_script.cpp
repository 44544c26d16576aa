#include "desktop/src/shell/bridge_script.h"

#include "desktop/src/record/record.h"

namespace quilban::desktop::shell {

std::string_view bridge_script() {
    // Messages go out as one JSON text each; every reply is an envelope, so a rejection is always
    // the plain string the program sent.
    static constexpr std::string_view script = R"JS((function () {
  'use strict';
  if (window.__QUILBAN__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
  function send(message) {
    if (!handler) return Promise.reject('the desktop bridge is not available');
    return handler.postMessage(JSON.stringify(message)).then(function (text) {
      var reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
      return reply.ok;
    }, function (e) {
      throw (typeof e === 'string') ? e : String(e && e.message || e);
    });
  }
  var listeners = new Map();
  var nextId = 1;
  var api = {
    invoke: function (cmd, args) {
      return send({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
    },
    listen: function (event, handlerFn) {
      var id = nextId++;
      listeners.set(id, { event: String(event), fn: handlerFn });
      return Promise.resolve(function () { listeners.delete(id); });
    },
    emit: function (event, payload) {
      return send({ kind: 'emit', event: String(event), payload: payload === undefined ? null : payload })
        .then(function () {});
    },
    openUrl: function (url) {
      return send({ kind: 'open', url: String(url) }).then(function () {});
    },
    __deliver: function (event, payloadText) {
      var payload = JSON.parse(payloadText);
      Array.from(listeners.values()).forEach(function (l) {
        if (l.event !== event) return;
        try { l.fn({ event: event, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
      });
    }
  };
  Object.defineProperty(window, '__QUILBAN__', { value: Object.freeze(api), writable: false, configurable: false });

  // Links meant for a new window, or clicked with Ctrl or Shift, go to the system's handler.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var scheme;
    try { scheme = new URL(a.href).protocol; } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(scheme) < 0) return;
    e.preventDefault();
    api.openUrl(a.href).catch(function () {});
  });
})();
)JS";
    return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
    std::string js = "window.__QUILBAN__&&window.__QUILBAN__.__deliver(";
    record::write_string(js, event);
    js += ',';
    record::write_string(js, payload_json);
    js += ");";
    return js;
}

std::string reply_envelope_ok(std::string_view value_json) { return "{\"ok\":" + std::string(value_json) + "}"; }

std::string reply_envelope_err(std::string_view text) {
    std::string out = "{\"err\":";
    record::write_string(out, text);
    return out + "}";
}

}  // namespace quilban::desktop::shell
