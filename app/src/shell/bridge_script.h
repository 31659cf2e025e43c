// The page's side of the command bridge: a script injected into the main frame at
// document start, before the page's own scripts. It offers
//
//   window.zorv.invoke(name, args)   -> Promise of the reply; rejected with the failure
//                                       text (a string)
//   window.zorv.listen(event, handler) -> Promise of an unlisten function
//
// Calls go to the program as one JSON text {"cmd", "args"} through the message handler
// "zorv"; the answer comes back as the JSON text [true, reply] or [false, "text"] and is
// parsed here, so the reply keeps its key order. Events come as
// window.__zorvEvent(name, jsonText); an event without a listener is kept (the latest
// payload of each event) and handed to the first listener. The script posts its key to
// the handler "zorvReady" once it is installed: the program holds events until then.
//
// The key is the caller's proof. WebKit tells the program nothing about which frame
// posted a message, and every frame of the page, a same-origin about:blank subframe too,
// sees the message handlers. The script runs in the main frame alone, at document start,
// before any script of the page, so the first key the program hears after a new document
// is this script's. It draws the key from the random source, keeps it in its closure and
// sends it with each call ("key"); the program answers no call without it. What it calls
// later (JSON, the handlers' postMessage) is taken at document start too, before a page
// script could stand in for it.
#pragma once

#include <string_view>

namespace zorv::shell {

inline constexpr std::string_view kCallHandler = "zorv";
inline constexpr std::string_view kReadyHandler = "zorvReady";

inline constexpr std::string_view kBridgeScript = R"js((() => {
  "use strict";
  if (window.zorv) return;
  const handlers = window.webkit.messageHandlers;
  const post = handlers.zorv.postMessage.bind(handlers.zorv);
  const ready = handlers.zorvReady.postMessage.bind(handlers.zorvReady);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const key = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                         (b) => b.toString(16).padStart(2, "0")).join("");
  const listeners = new Map();
  const kept = new Map();
  const text = (e) => (typeof e === "string" ? e : String((e && e.message) || e));

  function call(entry, payloadText) {
    try {
      entry(parse(payloadText));
    } catch (e) {
      setTimeout(() => { throw e; });
    }
  }
  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set || set.size === 0) {
      kept.set(event, payloadText);
      return;
    }
    for (const entry of [...set]) call(entry, payloadText);
  }
  function invoke(name, args) {
    let message;
    try {
      message = stringify({ cmd: String(name), args: args === undefined ? {} : args, key });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return post(message).then(
      (answer) => {
        // No answer: the program refused the call.
        if (typeof answer !== "string") return new Promise(() => {});
        const [ok, value] = parse(answer);
        if (ok) return value;
        throw value;
      },
      (e) => { throw text(e); });
  }
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    event = String(event);
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    if (kept.has(event)) {
      const payloadText = kept.get(event);
      kept.delete(event);
      // Before any later event, which arrives as a task of its own.
      queueMicrotask(() => call(entry, payloadText));
    }
    return Promise.resolve(() => { set.delete(entry); });
  }
  Object.defineProperty(window, "__zorvEvent", { value: deliver });
  Object.defineProperty(window, "zorv", { value: Object.freeze({ invoke, listen }) });
  ready(key);
})();)js";

// Told to a page painted without a GPU, before its own scripts run: it then moves in fewer
// frames, each of which costs it a whole paint on the CPU.
inline constexpr std::string_view kCpuPaintingScript =
    R"js(Object.defineProperty(window, "zorvPainting", { value: "cpu" });)js";

}  // namespace zorv::shell
