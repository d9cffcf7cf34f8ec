// The bridge between the page and the program, injected at document start, before the page's
// module: defines window.__TALLOWMERE__ = { invoke, listen, setWindowSize }, the three functions
// that ui/src/shell.js forwards to. Calls go out through the message handler tallowmereHost with
// a number as their id; the answers and events come back through __TALLOWMERE_DELIVER__, which is
// read-only so the page cannot swap it out from under us.
(() => {
  'use strict';
  const channel = window.tallowmereHost;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function send(message) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, ...message }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  function deliver(message) {
    if (message === null || typeof message !== 'object') return;
    if ('id' in message) {
      const waiter = pending.get(message.id);
      if (!waiter) return;
      pending.delete(message.id);
      if ('error' in message) waiter.reject(message.error);
      else waiter.resolve(message.ok);
      return;
    }
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler({ payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__TALLOWMERE_DELIVER__', { value: deliver });

  window.__TALLOWMERE__ = {
    invoke(command, args = {}) {
      return send({ cmd: String(command), args });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => listeners.get(name).delete(handler));
    },
    setWindowSize(width, height) {
      return send({ resize: [width, height] });
    },
  };
})();
