// The bridge between the page and the headless agent's panel server, loaded before the page's
// module: defines window.__TALLOWMERE__ = { invoke, listen, setWindowSize } as the window's bridge
// does, over HTTP. A call is one POST to /api/command carrying the request the agent reads as a
// line, answered with the line it would print; events arrive on one EventSource (/api/events).
// The X-Requested-With header is what the server asks of every command: a page of another origin
// cannot send it without a preflight, which the server never grants.
(() => {
  'use strict';
  const listeners = new Map();
  let nextId = 1;
  let events = null;

  async function invoke(command, args = {}) {
    const id = nextId++;
    let response;
    try {
      response = await fetch('/api/command', {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'tallowmere' },
        body: JSON.stringify({ id, cmd: String(command), args }),
      });
    } catch {
      throw 'the agent is not reachable';
    }
    const text = await response.text();
    if (!response.ok) throw text.trim() || `the agent refused the request (${response.status})`;
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      throw 'the agent sent an answer that is not JSON';
    }
    if (message === null || typeof message !== 'object') throw 'the agent sent no answer';
    if ('error' in message) throw message.error;
    return message.ok;
  }

  function deliver(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message === null || typeof message !== 'object') return;
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler({ payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // One stream for every listener, opened with the first; the browser reconnects it on its own.
  function openEvents() {
    if (events) return;
    events = new EventSource('/api/events');
    events.onmessage = (event) => deliver(event.data);
  }

  window.__TALLOWMERE__ = {
    invoke,
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      openEvents();
      return Promise.resolve(() => listeners.get(name).delete(handler));
    },
    // A browser tab sizes itself.
    setWindowSize() {
      return Promise.resolve();
    },
  };
})();
