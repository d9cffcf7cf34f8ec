// Shared by the page tests and the screenshot script: a static server for dist/, Debian's
// Chromium driven by playwright-core, and a stand-in for the program's bridge.
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const DIST = fileURLToPath(new URL('../dist/', import.meta.url));

export const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

export async function serveDist() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    // Browsers ask for an icon on their own; the window has none to show.
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    const type = MIME[extname(file)];
    if (!file.startsWith(DIST) || file.endsWith(sep) || !type) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': type }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

export async function launchBrowser({ locale = 'en-GB', timezoneId = 'Asia/Kolkata' } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'tallowmere-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 440, height: 547 },
    locale,
    timezoneId,
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export const IDLE_STATUS = {
  gameDetected: false,
  seDir: null,
  gameBinDir: null,
  snapshotFilePresent: false,
  sessionPhase: 'idle',
  lastSeq: null,
  lastSyncAt: null,
  lastError: null,
  injectorStatus: '',
  injectorMessage: null,
};

export const DEFAULT_CONFIG = {
  apiBase: 'http://127.0.0.1:3000',
  syncCode: '',
  seDirOverride: '',
  syncPreset: 'normal',
  closeToTray: false,
  startAtLogin: false,
  autoSession: false,
};

// Runs in the page before its own script. Records every call and lets the test answer, fail,
// hold back calls and push events.
function installBridge({ config, status, failures, lateMs, held }) {
  const stub = {
    calls: [],
    sizes: [],
    listeners: {},
    responses: {
      get_config: config,
      get_status: status,
      set_config: null,
      start_session: null,
      pause_session: null,
      resume_session: null,
      stop_session: null,
      get_diagnostics: 'Tallowmere diagnostics\nversion: 0.1.0\n',
      open_log_folder: null,
    },
    errors: {},
    failures: { ...failures },
    holds: {},
    emit(event, payload) {
      for (const handler of this.listeners[event] ?? []) handler({ payload });
    },
    hold(command) {
      let release;
      const promise = new Promise((resolve) => (release = resolve));
      this.holds[command] = { promise, release };
    },
    release(command) {
      const held = this.holds[command];
      delete this.holds[command];
      held?.release();
    },
  };
  const bridge = {
    async invoke(command, args) {
      // What the player saw when the call was made, so a test can read it without racing the page.
      const seen = {
        error: document.getElementById('error-line')?.textContent,
        saveDisabled: document.getElementById('save')?.disabled,
      };
      stub.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)), at: performance.now(), seen });
      if (stub.holds[command]) await stub.holds[command].promise;
      if (stub.failures[command] > 0) {
        stub.failures[command] -= 1;
        throw 'the program is not ready';
      }
      if (command in stub.errors) throw stub.errors[command];
      if (!(command in stub.responses)) throw `command ${command} not found`;
      return structuredClone(stub.responses[command]);
    },
    listen(event, handler) {
      (stub.listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    setWindowSize(width, height) {
      stub.sizes.push([width, height]);
      return Promise.resolve();
    },
  };
  for (const command of held) stub.hold(command);
  window.__stub = stub;
  if (lateMs > 0) setTimeout(() => (window.__TALLOWMERE__ = bridge), lateMs);
  else window.__TALLOWMERE__ = bridge;
}

// The document as the program serves it: `served` (a value, or the block's raw text when a
// string) in a JSON data block before </head>, with < > & escaped as the program escapes them.
async function serveWithState(page, url, served) {
  const text =
    typeof served === 'string'
      ? served
      : JSON.stringify(served).replace(/[<>&]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  await page.route(url, async (route) => {
    const response = await route.fetch();
    const html = await response.text();
    const block = `<script type="application/json" id="tallowmere-state">${text}</script>`;
    await route.fulfill({ response, body: html.replace('</head>', `${block}</head>`) });
  });
}

export async function openPage(
  context,
  url,
  {
    config = DEFAULT_CONFIG,
    status = IDLE_STATUS,
    failures = {},
    lateMs = 0,
    waitReady = true,
    served,
    held = [],
  } = {},
) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warning') problems.push(`console: ${msg.text()}`);
  });
  page.on('requestfailed', (req) => problems.push(`request failed: ${req.url()}`));
  await page.addInitScript(installBridge, { config, status, failures, lateMs, held });
  if (served !== undefined) await serveWithState(page, url, served);
  await page.goto(url);
  if (waitReady) await page.waitForFunction(() => window.__stub?.listeners['sync://status']);
  return { page, problems };
}

// What a player sees of the status card.
export function readPanel(page) {
  return page.evaluate(() => {
    const checks = {};
    for (const li of document.querySelectorAll('.checks li')) {
      const label = li.querySelector('.label');
      checks[li.id] = { ok: li.classList.contains('ok'), label: label.textContent, title: label.title };
    }
    const line = document.getElementById('session-line');
    const end = document.getElementById('end');
    return {
      checks,
      session: line.textContent,
      active: line.classList.contains('active'),
      error: document.getElementById('error-line').textContent,
      toggle: document.getElementById('toggle').textContent,
      endShown: !end.hidden && end.getBoundingClientRect().width > 0,
    };
  });
}

export function pushStatus(page, status) {
  return page.evaluate((payload) => window.__stub.emit('sync://status', payload), status);
}

export function calls(page) {
  return page.evaluate(() => window.__stub.calls.map(({ command, args }) => ({ command, args })));
}
