import './style.css';
import { invoke, listen, setWindowSize } from './shell.js';

// Same text as the program's default web-app address.
const DEFAULT_API_BASE = 'http://127.0.0.1:3000';
const WINDOW_WIDTH = 440;
const START_RETRY_MS = 1000;
const SAVED_MS = 1200;

const PRESET_HINTS = {
  smooth: 'Positions stream every 0.5s — the most responsive map.',
  normal: 'Positions stream every second. Recommended.',
  relaxed: 'Full snapshots only (~5s) — the pre-streaming behavior.',
};

const CHECKS = [
  ['chk-game', "Baldur's Gate 3 running"],
  ['chk-se', 'Script Extender folder'],
  ['chk-mod', 'Capture mod (auto-injected)'],
  ['chk-snap', 'divod-avuvuviv.json present'],
];

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

function text(value) {
  return value == null ? '' : String(value);
}

const app = document.getElementById('app');

const apiBase = el('input', {
  id: 'api-base',
  type: 'text',
  placeholder: 'https://your-party.vercel.app',
  spellcheck: false,
  autocomplete: 'off',
});
const syncCode = el('input', {
  id: 'sync-code',
  type: 'password',
  placeholder: 'tlw_…',
  spellcheck: false,
  autocomplete: 'off',
});
const reveal = el('button', {
  id: 'sync-code-reveal',
  type: 'button',
  class: 'reveal',
  textContent: 'Show',
  title: 'Show sync code',
});
const preset = el(
  'select',
  { id: 'sync-preset' },
  el('option', { value: 'smooth', textContent: 'Smooth — 0.5s' }),
  el('option', { value: 'normal', textContent: 'Normal — 1s' }),
  el('option', { value: 'relaxed', textContent: 'Relaxed — snapshots only' }),
);
const presetHint = el('span', { id: 'preset-hint', class: 'hint' });
const apiWarning = el('span', { id: 'api-base-warning', class: 'hint warning' });
const seDir = el('input', {
  id: 'se-dir',
  type: 'text',
  placeholder: 'auto-detected',
  spellcheck: false,
  autocomplete: 'off',
});
// The companion switches, each with the text the player reads beside it.
const SWITCHES = [
  ['closeToTray', 'close-to-tray', 'Keep running in the tray when closed'],
  ['startAtLogin', 'start-at-login', 'Start when I log in'],
  ['autoSession', 'auto-session', 'Start and end sessions with the game'],
];
const switches = {};
const switchLabels = SWITCHES.map(([key, id, label]) => {
  switches[key] = el('input', { id, type: 'checkbox' });
  return el('label', { class: 'switch' }, switches[key], el('span', { textContent: label }));
});
const copyDiagnostics = el('button', { id: 'copy-diagnostics', type: 'button', textContent: 'Copy diagnostics' });
const openLogFolder = el('button', { id: 'open-log-folder', type: 'button', textContent: 'Open log folder' });
// Disabled until the stored settings are in the form, so an early click cannot overwrite them.
const save = el('button', { id: 'save', type: 'button', textContent: 'Save settings', disabled: true });

const checkItems = {};
const checkLabels = {};
const checkList = el('ul', { class: 'checks' });
for (const [id, label] of CHECKS) {
  checkLabels[id] = el('span', { class: 'label', textContent: label });
  checkItems[id] = el('li', { id }, el('span', { class: 'dot' }), checkLabels[id]);
  checkList.append(checkItems[id]);
}

const sessionLine = el('div', { id: 'session-line', class: 'session-line', textContent: 'Session not started' });
const errorLine = el('div', { id: 'error-line', class: 'error-line' });
const toggle = el('button', { id: 'toggle', type: 'button', class: 'primary', textContent: 'Start session' });
const end = el('button', { id: 'end', type: 'button', class: 'primary danger', textContent: 'End session', hidden: true });

app.append(
  el('h1', {}, el('span', { class: 'rune', textContent: '✦' }), ' Tallowmere'),
  el(
    'section',
    { id: 'config-card', class: 'card' },
    el('label', {}, 'Web app URL', apiBase, apiWarning),
    el('label', {}, 'Sync code', el('span', { class: 'secret' }, syncCode, reveal)),
    el('label', {}, 'Sync speed', el('span', { class: 'select' }, preset), presetHint),
    el(
      'details',
      {},
      el('summary', { textContent: 'Advanced' }),
      el('div', { class: 'advanced' },
        el('label', {}, 'Script Extender folder override', seDir),
        ...switchLabels,
        el('div', { class: 'btn-row' }, copyDiagnostics, openLogFolder),
      ),
    ),
    save,
  ),
  el('section', { class: 'card' }, checkList, sessionLine, errorLine, el('div', { class: 'btn-row' }, toggle, end)),
);

let phase = 'idle';
let lastHeight = 0;
let statusError = '';
// The error of the player's last action (session, End or Save). It stands until a later such action
// succeeds: the status fetched after the command and the events pushed every few seconds would
// otherwise wipe it before anyone could read it. While it stands it is shown instead of lastError.
let actionError = '';

function showHint() {
  presetHint.textContent = Object.hasOwn(PRESET_HINTS, preset.value) ? PRESET_HINTS[preset.value] : '';
}

// The sync code goes out with every request: in clear over plain http, anyone on the way can read
// it. Only this machine's own loopback address is safe without TLS.
function isLoopback(hostname) {
  return hostname === 'localhost' || hostname === '[::1]' || /^127(\.\d{1,3}){3}$/.test(hostname);
}

function showAddressWarning() {
  let url;
  try {
    url = new URL(apiBase.value.trim());
  } catch {
    apiWarning.textContent = '';
    return;
  }
  apiWarning.textContent =
    url.protocol === 'http:' && !isLoopback(url.hostname)
      ? 'Plain http to another machine: the sync code travels unencrypted. Use https.'
      : '';
}

function setCheck(id, ok, label) {
  checkItems[id].classList.toggle('ok', ok);
  if (label !== undefined) {
    checkLabels[id].textContent = label;
    checkLabels[id].title = label;
  }
}

function uploadTime(lastSyncAt) {
  const raw = text(lastSyncAt);
  if (raw === '') return '';
  const when = new Date(raw);
  // A time the webview cannot read is shown as the server sent it rather than as "Invalid Date".
  return Number.isNaN(when.getTime()) ? raw : when.toLocaleTimeString();
}

function sessionText(status) {
  if (phase === 'live') {
    if (status.lastSeq != null && Number(status.lastSeq) !== 0) {
      const time = uploadTime(status.lastSyncAt);
      return `Syncing — seq ${status.lastSeq}` + (time ? `, last upload ${time}` : '');
    }
    return 'Session active — waiting for the first snapshot…';
  }
  if (phase === 'paused') return 'Session paused — capture stopped';
  return 'Session not started';
}

function showError() {
  errorLine.textContent = actionError || statusError;
}

function render(status) {
  phase = text(status.sessionPhase);

  setCheck('chk-game', status.gameDetected === true);
  const folder = text(status.seDir);
  setCheck('chk-se', folder !== '', folder !== '' ? `Script Extender folder — ${folder}` : undefined);
  const message = text(status.injectorMessage);
  setCheck(
    'chk-mod',
    status.injectorStatus === 'injected',
    message !== '' ? `Capture mod — ${message}` : 'Capture mod (auto-injected)',
  );
  setCheck('chk-snap', status.snapshotFilePresent === true);

  sessionLine.textContent = sessionText(status);
  sessionLine.classList.toggle('active', phase === 'live');

  statusError = text(status.lastError);
  showError();

  toggle.textContent = phase === 'live' ? 'Pause session' : phase === 'paused' ? 'Resume session' : 'Start session';
  end.hidden = phase === 'idle';
}

async function refreshStatus() {
  try {
    render(await invoke('get_status'));
  } catch {
    // The next status event renders the record anyway.
  }
}

async function runSessionCommand(command) {
  try {
    await invoke(command);
    actionError = '';
    errorLine.textContent = '';
  } catch (error) {
    actionError = text(error);
    showError();
  }
  await refreshStatus();
}

preset.addEventListener('change', showHint);
apiBase.addEventListener('input', showAddressWarning);

reveal.addEventListener('click', () => {
  const hidden = syncCode.type === 'password';
  syncCode.type = hidden ? 'text' : 'password';
  reveal.textContent = hidden ? 'Hide' : 'Show';
  reveal.title = hidden ? 'Hide sync code' : 'Show sync code';
});

// Runs a button's action: a failure goes to the error line; a success clears it, and the button
// reads `done` for a moment before its own label comes back.
const labelTimers = new Map();
async function confirmAction(button, done, label, action) {
  try {
    await action();
  } catch (error) {
    actionError = text(error);
    showError();
    return;
  }
  actionError = '';
  showError();
  button.textContent = done;
  clearTimeout(labelTimers.get(button));
  labelTimers.set(
    button,
    setTimeout(() => {
      button.textContent = label;
    }, SAVED_MS),
  );
}

save.addEventListener('click', () => {
  const config = {
    apiBase: apiBase.value.trim() || DEFAULT_API_BASE,
    syncCode: syncCode.value.trim(),
    seDirOverride: seDir.value.trim(),
    syncPreset: preset.value,
  };
  for (const [key] of SWITCHES) config[key] = switches[key].checked;
  return confirmAction(save, 'Saved ✓', 'Save settings', () => invoke('set_config', { config }));
});

toggle.addEventListener('click', () =>
  runSessionCommand(phase === 'live' ? 'pause_session' : phase === 'paused' ? 'resume_session' : 'start_session'),
);

end.addEventListener('click', () => runSessionCommand('stop_session'));

// The webview may refuse the asynchronous clipboard outside a secure origin; the older way still
// copies a selection.
async function copyText(value) {
  try {
    await navigator.clipboard.writeText(value);
    return;
  } catch {
    // fall through
  }
  const area = el('textarea', { value, readOnly: true, class: 'offscreen' });
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) throw "couldn't copy to the clipboard";
}

copyDiagnostics.addEventListener('click', () =>
  confirmAction(copyDiagnostics, 'Copied ✓', 'Copy diagnostics', async () =>
    copyText(text(await invoke('get_diagnostics'))),
  ),
);

openLogFolder.addEventListener('click', async () => {
  try {
    await invoke('open_log_folder');
  } catch (error) {
    actionError = text(error);
    showError();
  }
});

new ResizeObserver(() => {
  const height = Math.ceil(app.getBoundingClientRect().height);
  if (height === lastHeight) return;
  lastHeight = height;
  setWindowSize(WINDOW_WIDTH, height).catch(() => {});
}).observe(app);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Until the program answers, keep asking and say why in the error line instead of going dead.
async function untilAnswered(command) {
  for (;;) {
    try {
      return await invoke(command);
    } catch (error) {
      errorLine.textContent = text(error);
      await sleep(START_RETRY_MS);
    }
  }
}

// The form's fields by the settings key they show, and what was last put in each: a field the
// player has edited since keeps the player's text when the settings are put in again.
const FIELDS = [
  ['apiBase', apiBase],
  ['syncCode', syncCode],
  ['seDirOverride', seDir],
  ['syncPreset', preset],
];
let filled = {};

function fillForm(config) {
  const values = {
    apiBase: text(config.apiBase),
    syncCode: text(config.syncCode),
    seDirOverride: text(config.seDirOverride),
    syncPreset: Object.hasOwn(PRESET_HINTS, text(config.syncPreset)) ? config.syncPreset : 'normal',
  };
  for (const [key, field] of FIELDS) {
    if (!Object.hasOwn(filled, key) || field.value === filled[key]) field.value = values[key];
  }
  for (const [key] of SWITCHES) {
    values[key] = config[key] === true;
    if (!Object.hasOwn(filled, key) || switches[key].checked === filled[key]) switches[key].checked = values[key];
  }
  filled = values;
  showAddressWarning();
  showHint();
}

// The program serves the page with its settings and status of that moment, so the first paint
// shows them without waiting for the bridge. The page still asks for both and shows the answers.
function servedState() {
  const node = document.getElementById('tallowmere-state');
  if (!node) return {};
  try {
    const state = JSON.parse(node.textContent);
    return state !== null && typeof state === 'object' ? state : {};
  } catch {
    return {};
  }
}

async function start() {
  const served = servedState();
  if (served.config !== null && typeof served.config === 'object') fillForm(served.config);
  if (served.status !== null && typeof served.status === 'object') render(served.status);

  fillForm(await untilAnswered('get_config'));
  showError();
  save.disabled = false;

  render(await untilAnswered('get_status'));
  await listen('sync://status', (event) => render(event.payload));
}

start();
