// The injected bridge script, src/shell/bridge.js as the program embeds it, run in Node against a
// fake message channel: answers find their promises by id, errors reject with their text, events
// reach only their listeners, and a bridge that arrives after the page's first call still reaches
// the page's shell module.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const SCRIPT = readFileSync(new URL('../../src/shell/bridge.js', import.meta.url), 'utf8');

function injected(window = {}) {
  const posted = [];
  window.tallowmereHost = {
    postMessage(text) {
      if (window.failPosting) throw new Error('channel closed');
      posted.push(JSON.parse(text));
    },
  };
  window.window = window;
  window.console = { error() {} };
  vm.createContext(window);
  vm.runInContext(SCRIPT, window);
  return { window, posted, deliver: (message) => window.__TALLOWMERE_DELIVER__(message) };
}

const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));

test('answers settle the call with their id, in any order', async () => {
  const { window, posted, deliver } = injected();
  const first = outcome(window.__TALLOWMERE__.invoke('start_session'));
  const second = outcome(window.__TALLOWMERE__.invoke('set_config', { config: { syncCode: 'x' } }));
  const size = outcome(window.__TALLOWMERE__.setWindowSize(440, 631));
  assert.deepEqual(posted, [
    { id: 1, cmd: 'start_session', args: {} },
    { id: 2, cmd: 'set_config', args: { config: { syncCode: 'x' } } },
    { id: 3, resize: [440, 631] },
  ]);
  deliver({ id: 2, ok: null });
  deliver({ id: 99, ok: 'nobody asked' });
  deliver({ id: 1, error: 'enter a sync code first' });
  deliver({ id: 1, ok: 'a second answer is ignored' });
  deliver({ id: 3, ok: null });
  assert.deepEqual(await first, { error: 'enter a sync code first' });
  assert.deepEqual(await second, { value: null });
  assert.deepEqual(await size, { value: null });
});

test('a message that cannot be posted rejects the call', async () => {
  const { window } = injected();
  window.failPosting = true;
  const result = await outcome(window.__TALLOWMERE__.invoke('get_status'));
  assert.match(result.error, /channel closed/);
});

test('events reach the listeners of their name until they unlisten', async () => {
  const { window, deliver } = injected();
  const seen = [];
  await window.__TALLOWMERE__.listen('sync://status', () => {
    throw new Error('a failing listener does not stop the others');
  });
  const unlisten = await window.__TALLOWMERE__.listen('sync://status', (event) => seen.push(event));
  deliver({ event: 'sync://status', payload: { sessionPhase: 'live' } });
  deliver({ event: 'other://event', payload: 1 });
  unlisten();
  deliver({ event: 'sync://status', payload: { sessionPhase: 'idle' } });
  assert.deepEqual(JSON.parse(JSON.stringify(seen)), [{ payload: { sessionPhase: 'live' } }]);
});

test('the delivery function cannot be replaced by the page', () => {
  const { window } = injected();
  const original = window.__TALLOWMERE_DELIVER__;
  vm.runInContext('window.__TALLOWMERE_DELIVER__ = () => {};', window);
  assert.equal(window.__TALLOWMERE_DELIVER__, original);
});

test("a bridge injected after the page's first call reaches the page's shell module", async () => {
  const window = {};
  globalThis.window = window;
  const shell = await import('../../ui/src/shell.js');
  const pending = outcome(shell.invoke('get_config'));
  const { posted, deliver } = injected(window);
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(posted, [{ id: 1, cmd: 'get_config', args: {} }]);
  deliver({ id: 1, ok: { apiBase: 'http://127.0.0.1:3000' } });
  assert.deepEqual(await pending, { value: { apiBase: 'http://127.0.0.1:3000' } });
});
