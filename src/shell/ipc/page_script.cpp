#include "shell/ipc/page_script.hpp"

#include <initializer_list>
#include <utility>

#include "util/json.hpp"

namespace corvanta::ipc {

namespace {

// The page API. `@KEY@` and `@ORIGIN@` are replaced by JSON string literals. The functions and
// constructors it relies on are captured at document start, before any script of the page runs,
// so a page that later replaces `fetch` or `JSON` never sees the key. The request's init and
// headers objects have no prototype: fetch reads every init member it knows and looks for an
// iterator on the headers, and on an ordinary object a member left out would be looked up on
// Object.prototype, where a page's getter would receive the object, key and all.
constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  if (window.location.origin !== @ORIGIN@) return;
  if (Object.prototype.hasOwnProperty.call(window, '@GLOBAL@')) return;
  const KEY = @KEY@;
  const doFetch = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const U8 = Uint8Array;
  const AB = ArrayBuffer;
  const freeze = Object.freeze;
  const create = Object.create;
  const handlers = new Map();
  function decode(text) {
    if (text.length === 0) return null;
    try { return parse(text); } catch (e) { return text; }
  }
  function invoke(command, args) {
    let body;
    let type;
    if (args instanceof U8 || args instanceof AB) {
      body = args;
      type = 'application/octet-stream';
    } else {
      body = stringify(args === undefined ? {} : args);
      type = 'application/json';
    }
    const headers = create(null);
    headers['Content-Type'] = type;
    headers['X-Invoke-Key'] = KEY;
    const init = create(null);
    init.method = 'POST';
    init.headers = headers;
    init.body = body;
    return doFetch('ipc://localhost/' + encode(String(command)), init).then(function (response) {
      return response.text().then(function (text) {
        const value = decode(text);
        if (response.ok) return value;
        throw value;
      });
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return invoke('plugin:event|listen', { event: event }).then(function (id) {
      let set = handlers.get(event);
      if (!set) { set = new Map(); handlers.set(event, set); }
      set.set(id, handler);
      let done = false;
      return function unlisten() {
        if (done) return Promise.resolve(null);
        done = true;
        const current = handlers.get(event);
        if (current) { current.delete(id); if (current.size === 0) handlers.delete(event); }
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    });
  }
  function deliver(message) {
    const event = message[0];
    const payload = message[1];
    const set = handlers.get(event);
    if (!set) return;
    for (const [id, handler] of Array.from(set)) {
      try { handler(freeze({ event: event, id: id, payload: payload })); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '@GLOBAL@', {
    value: freeze({ invoke: invoke, listen: listen, __emit: deliver }),
    writable: false, enumerable: false, configurable: false,
  });
})();
)JS";

// Replaces each placeholder in one pass, so a replacement text is never scanned again.
std::string substitute(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out;
    out.reserve(text.size() + 128);
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [name, value] : values) {
            if (text.substr(i, name.size()) == name) {
                out += value;
                i += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

}  // namespace

std::string page_script(std::string_view invoke_key, std::string_view origin) {
    return substitute(kTemplate, {{"@GLOBAL@", std::string(kPageGlobal)},
                                  {"@ORIGIN@", dump_json(Json(std::string(origin)), true)},
                                  {"@KEY@", dump_json(Json(std::string(invoke_key)), true)}});
}

// One call of a dotted name with one JSON value: WebKit's script engine runs a script of that form
// (JSONP) with its JSON reader and compiles nothing. Any other form is compiled, and the compiled
// script, megabytes of payload among its constants, stays cached in the web process.
std::string event_delivery_prefix(std::string_view event) {
    std::string script = "window." + std::string(kPageGlobal) + ".__emit([";
    script += dump_json(Json(std::string(event)), true);
    script += ",";
    return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
    std::string script = event_delivery_prefix(event);
    script.reserve(script.size() + payload_json.size() + kEventDeliverySuffix.size());
    script += payload_json;
    script += kEventDeliverySuffix;
    return script;
}

}  // namespace corvanta::ipc
