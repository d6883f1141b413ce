/*
 * Holds the two scripts that join the page to the native side. The bridge gives the page invoke
 * and listen; the relay passes invoke requests on to the native message handler and brings the
 * answers back. The two talk only through events on the document that carry JSON text, and a
 * request and its answer are matched by id. Native events take another way: they call the bridge's
 * deliver function directly.
 */
#include "bridge/scripts.hpp"

namespace corvelle::bridge {

// Request event: "corvelle:invoke", detail = JSON text {"id","cmd","args"}, cancelable; the relay cancels the
// events it takes; a command name that is not a string goes as "cmd": null with its text in "name". Reply
// event: "corvelle:reply", detail = JSON text {"id","ok","value"|"error"}.
// The bridge keeps its own copies of the primitives it uses, taken at document start, so page scripts that
// replace them later cannot see or change its traffic.
std::string_view page_bridge_script() {
  // Payloads without a listener are kept per event, the newest 16: after 18 deliveries, 3 to 18
  // remain. The first listen moves them to a queue in "handing", which a timer empties after
  // listen has returned. A payload delivered meanwhile joins the end of that queue with the
  // listeners of that moment, or is handed out or kept afresh if there were none. Each handler is
  // looked up again before its call, so one stopped in between gets nothing more. The early return
  // matters because the properties defined at the end are not configurable, and defining them
  // again would throw.
  static constexpr std::string_view script = R"JS((function () {
  "use strict";
  var W = window;
  var hasOwn = Object.prototype.hasOwnProperty;
  if (hasOwn.call(W, "__CORVELLE_DELIVER__")) return;
  var apply = Reflect.apply, defineProperty = Object.defineProperty, freeze = Object.freeze;
  var stringify = JSON.stringify, parse = JSON.parse;
  var P = Promise, M = Map, S = Set, CE = CustomEvent, TE = TypeError, Str = String, setT = W.setTimeout;
  var D = document, add = EventTarget.prototype.addEventListener, dispatch = EventTarget.prototype.dispatchEvent;
  var mGet = M.prototype.get, mSet = M.prototype.set, mHas = M.prototype.has, mDelete = M.prototype.delete;
  var sAdd = S.prototype.add, sHas = S.prototype.has, sDelete = S.prototype.delete, sForEach = S.prototype.forEach;
  var aPush = Array.prototype.push, aShift = Array.prototype.shift, aForEach = Array.prototype.forEach;
  var KEPT = 16;
  var listeners = new M(), waiting = new M(), handing = new M(), pending = new M(), seq = 0;

  function hand(handler, event, payload) {
    try { handler({ event: event, payload: payload }); }
    catch (e) { setT(function () { throw e; }, 0); }
  }

  function deliver(event, payload) {
    // While kept payloads are still being handed to a new listener, a newer one waits behind them: a listener
    // must never see an older state after a newer one.
    var queue = apply(mGet, handing, [event]);
    if (queue) {
      // It goes to the listeners there are now, as it would have without the wait.
      var to = [], set = apply(mGet, listeners, [event]);
      if (set) apply(sForEach, set, [function (h) { apply(aPush, to, [h]); }]);
      apply(aPush, queue, [{ payload: payload, to: to }]);
      return;
    }
    handOrKeep(event, payload);
  }

  function handOrKeep(event, payload) {
    var set = apply(mGet, listeners, [event]);
    if (set && set.size > 0) {
      var copy = [];
      apply(sForEach, set, [function (h) { apply(aPush, copy, [h]); }]);
      apply(aForEach, copy, [function (h) { hand(h, event, payload); }]);
      return;
    }
    var list = apply(mGet, waiting, [event]);
    if (!list) { list = []; apply(mSet, waiting, [event, list]); }
    apply(aPush, list, [payload]);
    while (list.length > KEPT) apply(aShift, list, []);
  }

  function listen(event, handler) {
    if (typeof event !== "string" || typeof handler !== "function") {
      var fault = new TE("listen(event, handler)");
      return new P(function (resolve, reject) { reject(fault); });
    }
    var set = apply(mGet, listeners, [event]);
    if (!set) { set = new S(); apply(mSet, listeners, [event, set]); }
    apply(sAdd, set, [handler]);
    var kept = apply(mGet, waiting, [event]);
    if (kept) {
      apply(mDelete, waiting, [event]);
      var queue = [];
      apply(aForEach, kept, [function (payload) { apply(aPush, queue, [{ payload: payload, to: [handler] }]); }]);
      apply(mSet, handing, [event, queue]);
      setT(function () {
        while (queue.length > 0) {
          var item = apply(aShift, queue, []);
          if (item.to.length === 0) {
            handOrKeep(event, item.payload);
            continue;
          }
          apply(aForEach, item.to, [function (h) { if (apply(sHas, set, [h])) hand(h, event, item.payload); }]);
        }
        apply(mDelete, handing, [event]);
      }, 0);
    }
    var stopped = false;
    function stop() {
      if (stopped) return;
      stopped = true;
      apply(sDelete, set, [handler]);
    }
    return new P(function (resolve) { resolve(stop); });
  }

  function onReply(e) {
    var text = e.detail;
    if (typeof text !== "string") return;
    var r;
    try { r = parse(text); } catch (x) { return; }
    if (!r || typeof r.id !== "number" || !apply(mHas, pending, [r.id])) return;
    var p = apply(mGet, pending, [r.id]);
    apply(mDelete, pending, [r.id]);
    if (r.ok === true) p.resolve(r.value); else p.reject(r.error);
  }

  function invoke(command, args) {
    var a = (args === undefined || args === null) ? {} : args;
    return new P(function (resolve, reject) {
      var id = ++seq, text;
      try {
        // A name that is not a string is refused like any unknown one; its text only words the refusal.
        text = stringify(typeof command === "string" ? { id: id, cmd: command, args: a }
                                                     : { id: id, cmd: null, name: Str(command), args: a });
      } catch (x) { reject(x); return; }
      apply(mSet, pending, [id, { resolve: resolve, reject: reject }]);
      // document.open() drops the page world's listeners: adding it again is a no-op while it is there.
      apply(add, D, ["corvelle:reply", onReply]);
      var taken = !apply(dispatch, D, [new CE("corvelle:invoke", { detail: text, cancelable: true })]);
      if (!taken) {
        apply(mDelete, pending, [id]);
        reject({ code: "unsupported", message: "Corvelle is not there to ask." });
      }
    });
  }

  defineProperty(W, "__CORVELLE_DELIVER__", { value: deliver, writable: false, configurable: false, enumerable: false });
  defineProperty(W, "__CORVELLE__", {
    value: freeze({ core: freeze({ invoke: invoke }), event: freeze({ listen: listen }) }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  // In invoke the pending entry must be stored before the event is sent, since dispatch runs the
  // relay's listener before it returns. Dispatch gives false when the relay has cancelled the
  // event; otherwise nobody took the request, and the entry is removed and the promise rejected as
  // "unsupported". onReply deletes the entry before settling it, so a second reply with the same
  // id is ignored. A handler that throws has its error thrown again from a timer, so the remaining
  // listeners still get the payload.
  return script;
}

// Does nothing in a script world without the "corvelle" message handler, and the bridge then finds
// its events not cancelled. A malformed request is left uncancelled in the same way:
// preventDefault comes after the checks and marks the point from which the relay owes an answer.
// The address in the envelope is read from location here rather than taken from the request,
// because the native side compares its origin with that of the page shown. If postMessage fails,
// the relay words the answer itself, with ok false and the same id, so the page's promise still
// settles.
std::string_view relay_script() {
  static constexpr std::string_view script = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.corvelle;
  if (!handler) return;
  var D = document;
  function answer(text) {
    D.dispatchEvent(new CustomEvent("corvelle:reply", { detail: String(text) }));
  }
  D.addEventListener("corvelle:invoke", function (e) {
    var text = e.detail;
    if (typeof text !== "string") return;
    var r;
    try { r = JSON.parse(text); } catch (x) { return; }
    if (!r || typeof r !== "object" || typeof r.id !== "number") return;
    if (typeof r.cmd !== "string" && !(r.cmd === null && typeof r.name === "string")) return;
    e.preventDefault();
    var id = r.id;
    var envelope = JSON.stringify({ id: id, cmd: r.cmd, name: r.cmd === null ? r.name : undefined,
                                    args: r.args === undefined ? null : r.args, url: location.href });
    handler.postMessage(envelope).then(answer, function (err) {
      answer(JSON.stringify({ id: id, ok: false, error: String(err && err.message || err) }));
    });
  }, true);
})();
)JS";
  // The first invoke("x") of a page goes out as id 1 with cmd "x" and args {}; "name" is undefined
  // for a string command, so stringify leaves it out. The native answer repeats id 1, and that
  // alone leads the bridge back to the waiting promise.
  return script;
}

}  // namespace corvelle::bridge
