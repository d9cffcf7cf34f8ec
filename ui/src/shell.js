// The one way the page reaches the program. The native side injects window.__TALLOWMERE__ with
// invoke/listen/setWindowSize; this module only forwards to it, waiting if it is not there yet.
const GLOBAL = '__TALLOWMERE__';

let ready;

function bridge() {
  if (window[GLOBAL]) return Promise.resolve(window[GLOBAL]);
  ready ??= new Promise((resolve) => {
    Object.defineProperty(window, GLOBAL, {
      configurable: true,
      get: () => undefined,
      set(value) {
        Object.defineProperty(window, GLOBAL, { value, writable: true, configurable: true });
        resolve(value);
      },
    });
  });
  return ready;
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export async function invoke(command, args = {}) {
  const shell = await bridge();
  try {
    return await shell.invoke(command, args);
  } catch (error) {
    throw errorText(error);
  }
}

export async function listen(event, handler) {
  const shell = await bridge();
  return shell.listen(event, handler);
}

export async function setWindowSize(width, height) {
  const shell = await bridge();
  return shell.setWindowSize(width, height);
}
