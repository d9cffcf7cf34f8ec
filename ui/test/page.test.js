import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import {
  DEFAULT_CONFIG,
  DIST,
  IDLE_STATUS,
  calls,
  launchBrowser,
  openPage,
  pushStatus,
  readPanel,
  serveDist,
} from './support.js';

const FOLDER = 'C:\\Users\\Ana\\AppData\\Local\\Larian Studios\\Baldur\'s Gate 3\\Script Extender';
const LIVE = {
  ...IDLE_STATUS,
  gameDetected: true,
  seDir: FOLDER,
  snapshotFilePresent: true,
  sessionPhase: 'live',
  lastSeq: 42,
  lastSyncAt: '2024-05-01T12:00:05Z',
  injectorStatus: 'injected',
  injectorMessage: 'injected into Lua state 3',
};
const PAUSED = { ...LIVE, sessionPhase: 'paused' };

let server;
let browser;

before(async () => {
  server = await serveDist();
  browser = await launchBrowser({ locale: 'en-GB', timezoneId: 'Asia/Kolkata' });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// Each test gets its own page; whatever the page complained about fails the test.
async function load(t, options, allow = []) {
  const { page, problems } = await openPage(browser.context, server.url, options);
  t.after(async () => {
    await page.close();
    const unexpected = problems.filter((p) => !allow.some((a) => p.includes(a)));
    assert.deepEqual(unexpected, [], 'the page reported problems');
  });
  return page;
}

// Tests wait on timers and the browser far more than they compute, so they run side by side.
const PARALLEL = { concurrency: 4 };

function pick(object, keys) {
  return Object.fromEntries(keys.map((k) => [k, object[k]]));
}

describe('built page', PARALLEL, () => {
  test('consists of the document, one script, one stylesheet and 46 font files', async (t) => {
    const assets = await readdir(`${DIST}assets`);
    const count = (re) => assets.filter((f) => re.test(f)).length;
    assert.equal(count(/\.js$/), 1);
    assert.equal(count(/\.css$/), 1);
    assert.equal(count(/\.woff2$/), 23);
    assert.equal(count(/\.woff$/), 23);
    assert.equal(assets.length, 48);
    for (const family of ['inter-latin-400', 'inter-vietnamese-600', 'inter-greek-ext-500', 'cinzel-latin-ext-700']) {
      assert.equal(count(new RegExp(`^${family}-normal-.*\\.woff2?$`)), 2, family);
    }
    const html = await readFile(`${DIST}index.html`, 'utf8');
    assert.match(html, /<html lang="en">/);
    assert.match(html, /http-equiv="Content-Security-Policy"/);
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, 'no inline script');
  });

  test('loads its fonts from its own files and refuses inline script', async (t) => {
    const page = await load(t, {}, ['Content Security Policy']);
    const faces = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`);
    });
    for (const face of ['Inter 400', 'Inter 500', 'Inter 600', 'Cinzel 700']) {
      assert.ok(faces.includes(face), `${face} loaded (got ${faces})`);
    }
    const ran = await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inline = true';
      document.body.append(script);
      return window.__inline === true;
    });
    assert.equal(ran, false);
  });

  test('works when the bridge arrives after the page script', async (t) => {
    const page = await load(t, { lateMs: 300, config: { ...DEFAULT_CONFIG, syncCode: 'tlw_late' } });
    assert.equal(await page.inputValue('#sync-code'), 'tlw_late');
    assert.deepEqual(
      (await calls(page)).map((c) => c.command),
      ['get_config', 'get_status'],
    );
  });
});

describe('start-up', PARALLEL, () => {
  const cases = [
    { name: 'smooth', config: { ...DEFAULT_CONFIG, syncPreset: 'smooth' }, preset: 'smooth',
      hint: 'Positions stream every 0.5s — the most responsive map.' },
    { name: 'relaxed', config: { ...DEFAULT_CONFIG, syncPreset: 'relaxed' }, preset: 'relaxed',
      hint: 'Full snapshots only (~5s) — the pre-streaming behavior.' },
    { name: 'unknown preset', config: { ...DEFAULT_CONFIG, syncPreset: 'turbo' }, preset: 'normal',
      hint: 'Positions stream every second. Recommended.' },
    { name: 'inherited property name', config: { ...DEFAULT_CONFIG, syncPreset: 'toString' }, preset: 'normal',
      hint: 'Positions stream every second. Recommended.' },
    { name: 'no preset', config: { apiBase: ' http://x ', syncCode: 'tlw_1', seDirOverride: 'D:\\SE' },
      preset: 'normal', hint: 'Positions stream every second. Recommended.', api: ' http://x ', dir: 'D:\\SE' },
  ];
  for (const c of cases) {
    test(`fills the form: ${c.name}`, async (t) => {
      const page = await load(t, { config: c.config });
      assert.equal(await page.inputValue('#sync-preset'), c.preset);
      assert.equal(await page.textContent('#preset-hint'), c.hint);
      assert.equal(await page.inputValue('#api-base'), c.api ?? c.config.apiBase);
      assert.equal(await page.inputValue('#se-dir'), c.dir ?? '');
      assert.equal(await page.isEnabled('#save'), true);
    });
  }

  test('warns under the address when it is plain http to another machine', async (t) => {
    const warning = 'Plain http to another machine: the sync code travels unencrypted. Use https.';
    const page = await load(t, { config: { ...DEFAULT_CONFIG, apiBase: 'http://party.example.app' } });
    assert.equal(await page.textContent('#api-base-warning'), warning, 'shown for the stored address');
    const cases = [
      ['https://party.example.app', ''],
      ['http://127.0.0.1:3000', ''],
      ['http://127.8.9.10', ''],
      ['http://localhost:3000/', ''],
      ['http://[::1]:3000', ''],
      ['HTTP://192.168.1.20:3000', warning],
      ['http://127.0.0.1.example.com', warning],
      ['http://user:pw@10.0.0.2', warning],
      ['not an address', ''],
    ];
    for (const [address, expected] of cases) {
      await page.fill('#api-base', address);
      assert.equal(await page.textContent('#api-base-warning'), expected, address);
    }
  });

  test('changing the speed shows its hint', async (t) => {
    const page = await load(t, {});
    await page.selectOption('#sync-preset', 'smooth');
    assert.equal(await page.textContent('#preset-hint'), 'Positions stream every 0.5s — the most responsive map.');
    await page.selectOption('#sync-preset', 'relaxed');
    assert.equal(await page.textContent('#preset-hint'), 'Full snapshots only (~5s) — the pre-streaming behavior.');
  });

  test('keeps the sync code masked until the player reveals it', async (t) => {
    const page = await load(t, { config: { ...DEFAULT_CONFIG, syncCode: 'tlw_secret' } });
    assert.equal(await page.getAttribute('#sync-code', 'type'), 'password');
    await page.click('#sync-code-reveal');
    assert.equal(await page.getAttribute('#sync-code', 'type'), 'text');
    assert.equal(await page.textContent('#sync-code-reveal'), 'Hide');
    await page.click('#sync-code-reveal');
    assert.equal(await page.getAttribute('#sync-code', 'type'), 'password');
    assert.equal(await page.inputValue('#sync-code'), 'tlw_secret');
  });

  test('shows the settings and status it was served with, then the program\'s answers', async (t) => {
    const served = {
      config: { ...DEFAULT_CONFIG, syncCode: 'tlw_served</script><!--', syncPreset: 'smooth' },
      status: { ...LIVE, lastError: 'a <b>bold</b> & odd\u2028error' },
    };
    const page = await load(t, {
      served,
      held: ['get_config', 'get_status'],
      config: { ...DEFAULT_CONFIG, apiBase: 'https://party.example.app', syncCode: 'tlw_answered' },
      status: IDLE_STATUS,
      waitReady: false,
    });
    await page.waitForFunction(() => window.__stub.calls.length > 0);
    // Before any answer: the served state, with Save still waiting for the program's settings.
    const first = await readPanel(page);
    assert.deepEqual(first.checks['chk-se'], { ok: true, label: `Script Extender folder — ${FOLDER}`, title: `Script Extender folder — ${FOLDER}` });
    assert.equal(first.toggle, 'Pause session');
    assert.equal(first.error, 'a <b>bold</b> & odd\u2028error');
    assert.equal(await page.inputValue('#sync-code'), 'tlw_served</script><!--');
    assert.equal(await page.inputValue('#sync-preset'), 'smooth');
    assert.equal(await page.isEnabled('#save'), false);
    assert.equal(await page.evaluate(() => document.getElementById('tallowmere-state').parentElement.tagName), 'HEAD');

    await page.evaluate(() => window.__stub.release('get_config'));
    await page.waitForFunction(() => !document.getElementById('save').disabled);
    assert.equal(await page.inputValue('#sync-code'), 'tlw_answered');
    assert.equal(await page.inputValue('#api-base'), 'https://party.example.app');
    assert.equal(await page.inputValue('#sync-preset'), 'normal');

    await page.evaluate(() => window.__stub.release('get_status'));
    await page.waitForFunction(() => window.__stub.listeners['sync://status']);
    const answered = await readPanel(page);
    assert.equal(answered.checks['chk-se'].ok, false);
    assert.equal(answered.toggle, 'Start session');
    assert.equal(answered.error, '');
  });

  test('keeps what the player typed before the program\'s settings arrived', async (t) => {
    const page = await load(t, {
      served: { config: { ...DEFAULT_CONFIG, syncCode: 'tlw_served' } },
      held: ['get_config'],
      config: { ...DEFAULT_CONFIG, apiBase: 'https://party.example.app', syncCode: 'tlw_answered' },
      waitReady: false,
    });
    await page.waitForFunction(() => window.__stub.calls.length > 0);
    await page.fill('#sync-code', 'tlw_typed');
    await page.evaluate(() => window.__stub.release('get_config'));
    await page.waitForFunction(() => window.__stub.listeners['sync://status']);
    assert.equal(await page.inputValue('#sync-code'), 'tlw_typed', 'the edited field');
    assert.equal(await page.inputValue('#api-base'), 'https://party.example.app', 'a field left alone');
  });

  for (const [name, served] of [
    ['not JSON', '{"config":'],
    ['null', 'null'],
    ['a list', '[1,2]'],
    ['settings and status that are not records', '{"config":"x","status":[1]}'],
  ]) {
    test(`starts as without a served state when the block holds ${name}`, async (t) => {
      const page = await load(t, { served, config: { ...DEFAULT_CONFIG, syncCode: 'tlw_1' }, status: LIVE });
      assert.equal(await page.inputValue('#sync-code'), 'tlw_1');
      assert.equal((await readPanel(page)).toggle, 'Pause session');
      assert.deepEqual((await calls(page)).map((c) => c.command), ['get_config', 'get_status']);
    });
  }

  test('retries get_config and get_status until the program answers', async (t) => {
    const page = await load(t, { failures: { get_config: 2, get_status: 1 }, waitReady: false });
    await page.waitForFunction(() => window.__stub.listeners['sync://status'], null, { timeout: 8000 });
    const log = await page.evaluate(() => window.__stub.calls);
    // At the second call the first one had failed: its error shows and Save waits.
    assert.deepEqual(log[1].seen, { error: 'the program is not ready', saveDisabled: true });
    assert.deepEqual(
      log.map((c) => c.command),
      ['get_config', 'get_config', 'get_config', 'get_status', 'get_status'],
    );
    for (const i of [1, 2, 4]) {
      assert.ok(log[i].at - log[i - 1].at >= 900, `retry ${i} waited a second`);
    }
    assert.equal(await page.isEnabled('#save'), true);
    await pushStatus(page, LIVE);
    assert.equal((await readPanel(page)).toggle, 'Pause session', 'events are rendered after recovery');
    assert.equal(await page.textContent('#error-line'), '');
  });
});

describe('rendering a status', PARALLEL, () => {
  const idleChecks = {
    'chk-game': { ok: false, label: "Baldur's Gate 3 running", title: '' },
    'chk-se': { ok: false, label: 'Script Extender folder', title: '' },
    'chk-mod': { ok: false, label: 'Capture mod (auto-injected)', title: 'Capture mod (auto-injected)' },
    'chk-snap': { ok: false, label: 'divod-avuvuviv.json present', title: '' },
  };
  const seLabel = `Script Extender folder — ${FOLDER}`;
  const liveChecks = {
    'chk-game': { ok: true, label: "Baldur's Gate 3 running", title: '' },
    'chk-se': { ok: true, label: seLabel, title: seLabel },
    'chk-mod': { ok: true, label: 'Capture mod — injected into Lua state 3', title: 'Capture mod — injected into Lua state 3' },
    'chk-snap': { ok: true, label: 'divod-avuvuviv.json present', title: '' },
  };

  // Applied in order on one page: some rules depend on what was shown before.
  const steps = [
    { name: 'idle, nothing found', status: IDLE_STATUS,
      expect: { checks: idleChecks, session: 'Session not started', active: false, error: '',
        toggle: 'Start session', endShown: false } },
    { name: 'live with an upload', status: LIVE,
      expect: { checks: liveChecks, session: 'Syncing — seq 42, last upload 17:30:05', active: true,
        toggle: 'Pause session', endShown: true } },
    { name: 'live, seq 0', status: { ...LIVE, lastSeq: 0 },
      expect: { session: 'Session active — waiting for the first snapshot…', active: true } },
    { name: 'live, no seq yet', status: { ...LIVE, lastSeq: null, lastSyncAt: null },
      expect: { session: 'Session active — waiting for the first snapshot…', active: true } },
    { name: 'live, time not readable', status: { ...LIVE, lastSeq: 7, lastSyncAt: 'soon' },
      expect: { session: 'Syncing — seq 7, last upload soon' } },
    { name: 'live, no time', status: { ...LIVE, lastSeq: 7, lastSyncAt: null },
      expect: { session: 'Syncing — seq 7' } },
    { name: 'paused with an error', status: { ...PAUSED, lastError: 'upload failed: connection refused' },
      expect: { session: 'Session paused — capture stopped', active: false, error: 'upload failed: connection refused',
        toggle: 'Resume session', endShown: true } },
    { name: 'folder lost: dot off, last folder kept', status: { ...PAUSED, seDir: '' },
      expect: { checks: { ...liveChecks, 'chk-se': { ok: false, label: seLabel, title: seLabel } }, error: '' } },
    { name: 'folder null: label still kept', status: { ...PAUSED, seDir: null },
      expect: { checks: { ...liveChecks, 'chk-se': { ok: false, label: seLabel, title: seLabel } } } },
    { name: 'injected without message', status: { ...LIVE, injectorMessage: '' },
      expect: { checks: { ...liveChecks,
        'chk-mod': { ok: true, label: 'Capture mod (auto-injected)', title: 'Capture mod (auto-injected)' } } } },
    { name: 'injector error with message', status: { ...LIVE, injectorStatus: 'error', injectorMessage: 'debugger said no' },
      expect: { checks: { ...liveChecks,
        'chk-mod': { ok: false, label: 'Capture mod — debugger said no', title: 'Capture mod — debugger said no' } } } },
    { name: 'connected, message null', status: { ...LIVE, injectorStatus: 'connected', injectorMessage: null },
      expect: { checks: { ...liveChecks,
        'chk-mod': { ok: false, label: 'Capture mod (auto-injected)', title: 'Capture mod (auto-injected)' } } } },
    { name: 'back to idle hides End', status: { ...LIVE, sessionPhase: 'idle' },
      expect: { session: 'Session not started', active: false, toggle: 'Start session', endShown: false } },
  ];

  test('follows each status pushed by the program', async (t) => {
    const page = await load(t, {});
    // The status fetched at start-up is already on screen.
    assert.deepEqual(await readPanel(page), steps[0].expect);
    for (const step of steps) {
      await pushStatus(page, step.status);
      const panel = await readPanel(page);
      assert.deepEqual(pick(panel, Object.keys(step.expect)), step.expect, step.name);
    }
  });

  test('shows status values as text, never as markup', async (t) => {
    const page = await load(t, {});
    const hostile = {
      ...LIVE,
      seDir: '<img src=x onerror="window.__pwned=1">',
      injectorMessage: '<b>bold</b>',
      lastError: '<script>window.__pwned=1</script>&amp;',
      lastSeq: '<i>9</i>',
    };
    await pushStatus(page, hostile);
    const panel = await readPanel(page);
    assert.equal(panel.checks['chk-se'].label, 'Script Extender folder — <img src=x onerror="window.__pwned=1">');
    assert.equal(panel.checks['chk-mod'].label, 'Capture mod — <b>bold</b>');
    assert.equal(panel.error, '<script>window.__pwned=1</script>&amp;');
    assert.match(panel.session, /^Syncing — seq <i>9<\/i>/);
    const injected = await page.evaluate(() => ({
      elements: document.querySelectorAll('#app img, #app b, #app i, #app script').length,
      pwned: window.__pwned,
    }));
    assert.deepEqual(injected, { elements: 0, pwned: undefined });
  });
});

describe('saving settings', PARALLEL, () => {
  const cases = [
    { name: 'empty address sends the default',
      fill: { api: '', code: 'tlw_abc', dir: '', preset: 'normal' },
      sent: { apiBase: 'http://127.0.0.1:3000', syncCode: 'tlw_abc', seDirOverride: '', syncPreset: 'normal', closeToTray: false, startAtLogin: false, autoSession: false } },
    { name: 'blank address sends the default',
      fill: { api: '   ', code: '', dir: '', preset: 'relaxed' },
      sent: { apiBase: 'http://127.0.0.1:3000', syncCode: '', seDirOverride: '', syncPreset: 'relaxed', closeToTray: false, startAtLogin: false, autoSession: false } },
    { name: 'values are trimmed',
      fill: { api: '  https://party.example.app/ ', code: ' tlw_x \t', dir: ' D:\\SE data ', preset: 'smooth' },
      sent: { apiBase: 'https://party.example.app/', syncCode: 'tlw_x', seDirOverride: 'D:\\SE data', syncPreset: 'smooth', closeToTray: false, startAtLogin: false, autoSession: false } },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await load(t, {});
      await page.fill('#api-base', c.fill.api);
      await page.fill('#sync-code', c.fill.code);
      await page.click('summary');
      await page.fill('#se-dir', c.fill.dir);
      await page.selectOption('#sync-preset', c.fill.preset);
      await page.click('#save');
      await page.waitForFunction(() => document.getElementById('save').textContent === 'Saved ✓');
      const sent = (await calls(page)).filter((x) => x.command === 'set_config');
      assert.deepEqual(sent, [{ command: 'set_config', args: { config: c.sent } }]);
      assert.equal(await page.inputValue('#api-base'), c.fill.api, 'the input keeps what the player typed');
    });
  }

  test('the button says Saved for a moment, and no status is fetched', async (t) => {
    const page = await load(t, {});
    await page.evaluate(() => {
      const save = document.getElementById('save');
      window.__texts = [];
      new MutationObserver(() => window.__texts.push([save.textContent, performance.now()])).observe(save, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await page.click('#save');
    await page.waitForFunction(() => window.__texts.length === 2);
    const [[saved, from], [back, to]] = await page.evaluate(() => window.__texts);
    assert.deepEqual([saved, back], ['Saved ✓', 'Save settings']);
    assert.ok(to - from >= 1190, `restored after ${to - from} ms`);
    assert.deepEqual((await calls(page)).map((c) => c.command), ['get_config', 'get_status', 'set_config']);
  });

  test('a failed save shows its error until a save succeeds and keeps the button text', async (t) => {
    const page = await load(t, { status: { ...IDLE_STATUS, lastError: 'Script Extender folder disappeared' } });
    await page.evaluate(() => (window.__stub.errors.set_config = 'Permission denied (os error 13)'));
    await page.click('#save');
    await page.waitForFunction(() => document.getElementById('error-line').textContent !== 'Script Extender folder disappeared');
    assert.equal(await page.textContent('#error-line'), 'Permission denied (os error 13)');
    assert.equal(await page.textContent('#save'), 'Save settings');
    await pushStatus(page, { ...IDLE_STATUS, lastError: 'Script Extender folder disappeared' });
    assert.equal(await page.textContent('#error-line'), 'Permission denied (os error 13)', 'a pushed status keeps it');

    await page.evaluate(() => delete window.__stub.errors.set_config);
    await page.click('#save');
    await page.waitForFunction(() => document.getElementById('save').textContent === 'Saved ✓');
    assert.equal(await page.textContent('#error-line'), 'Script Extender folder disappeared', 'the status error is back');
  });
});

describe('session buttons', PARALLEL, () => {
  const cases = [
    { phase: IDLE_STATUS, button: '#toggle', command: 'start_session', after: LIVE },
    { phase: LIVE, button: '#toggle', command: 'pause_session', after: PAUSED },
    { phase: PAUSED, button: '#toggle', command: 'resume_session', after: LIVE },
    { phase: LIVE, button: '#end', command: 'stop_session', after: IDLE_STATUS },
    { phase: PAUSED, button: '#end', command: 'stop_session', after: IDLE_STATUS },
  ];
  for (const c of cases) {
    test(`${c.button} in phase ${c.phase.sessionPhase} calls ${c.command}, then renders the status`, async (t) => {
      const page = await load(t, { status: c.phase });
      await page.evaluate((next) => (window.__stub.responses.get_status = next), c.after);
      await page.click(c.button);
      await page.waitForFunction(() => window.__stub.calls.length === 4);
      assert.deepEqual(
        (await calls(page)).slice(2),
        [{ command: c.command, args: {} }, { command: 'get_status', args: {} }],
      );
      await page.waitForFunction(
        (phase) => document.getElementById('toggle').textContent !== { idle: 'Start session', live: 'Pause session', paused: 'Resume session' }[phase],
        c.phase.sessionPhase,
      );
      const panel = await readPanel(page);
      assert.equal(panel.endShown, c.after.sessionPhase !== 'idle');
    });
  }

  const failures = [
    { phase: IDLE_STATUS, button: '#toggle', command: 'start_session', error: 'enter a sync code first' },
    { phase: PAUSED, button: '#toggle', command: 'resume_session', error: 'Script Extender folder not found yet' },
    { phase: LIVE, button: '#end', command: 'stop_session', error: 'command stop_session failed' },
  ];
  for (const c of failures) {
    test(`a failing ${c.command} keeps its error on screen until a command succeeds`, async (t) => {
      const page = await load(t, { status: c.phase });
      // The status fetched after the command carries an error of its own and a changed check, so
      // the test can see that it was rendered.
      const fetched = { ...c.phase, lastError: 'upload failed: timeout', snapshotFilePresent: !c.phase.snapshotFilePresent };
      await page.evaluate(({ command, error, fetched }) => {
        window.__stub.errors[command] = error;
        window.__stub.responses.get_status = fetched;
      }, { ...c, fetched });
      await page.click(c.button);
      await page.waitForFunction(
        (lit) => document.getElementById('chk-snap').classList.contains('ok') === lit,
        fetched.snapshotFilePresent,
      );
      assert.deepEqual((await calls(page)).slice(2).map((x) => x.command), [c.command, 'get_status']);
      assert.equal(await page.textContent('#error-line'), c.error, 'the status fetched after it');

      for (const lastError of [null, 'upload failed: connection refused']) {
        await pushStatus(page, { ...fetched, lastError });
        assert.equal(await page.textContent('#error-line'), c.error, `a pushed status with lastError ${lastError}`);
      }

      // The same button again, now succeeding: the status's own error shows from then on.
      await page.evaluate((command) => delete window.__stub.errors[command], c.command);
      await page.click(c.button);
      await page.waitForFunction(() => window.__stub.calls.length === 6);
      await page.waitForFunction(() => document.getElementById('error-line').textContent === 'upload failed: timeout');
      await pushStatus(page, { ...fetched, lastError: null });
      assert.equal(await page.textContent('#error-line'), '');
    });
  }

  test('a later failure replaces the error that stood before', async (t) => {
    const page = await load(t, {});
    await page.evaluate(() => (window.__stub.errors.start_session = 'enter a sync code first'));
    await page.click('#toggle');
    await page.waitForFunction(() => window.__stub.calls.length === 4);
    await page.evaluate(() => (window.__stub.errors.start_session = 'Script Extender folder not found yet'));
    await page.click('#toggle');
    await page.waitForFunction(() => window.__stub.calls.length === 6);
    await pushStatus(page, IDLE_STATUS);
    assert.equal(await page.textContent('#error-line'), 'Script Extender folder not found yet');
  });

  test('a successful command clears an error shown before', async (t) => {
    const page = await load(t, { status: { ...IDLE_STATUS, lastError: 'upload failed: timeout' } });
    await page.evaluate(() => window.__stub.hold('get_status'));
    await page.click('#toggle');
    await page.waitForFunction(() => document.getElementById('error-line').textContent === '');
    await page.evaluate(() => {
      window.__stub.responses.get_status = { ...window.__stub.responses.get_status, lastError: 'still failing' };
      window.__stub.release('get_status');
    });
    await page.waitForFunction(() => document.getElementById('error-line').textContent === 'still failing');
  });
});

describe('controls drawn by the page', PARALLEL, () => {
  // WebKitGTK draws native selects and disclosure markers its own way; the page draws both itself.
  test('the speed selection looks like the text inputs and has its own chevron', async (t) => {
    const page = await load(t, {});
    const look = await page.evaluate(() => {
      const style = (id) => {
        const node = document.getElementById(id);
        const s = getComputedStyle(node);
        return { height: node.getBoundingClientRect().height, background: s.backgroundColor, border: s.borderColor,
          radius: s.borderRadius, font: s.font };
      };
      const select = document.getElementById('sync-preset');
      const chevron = getComputedStyle(select.parentElement, '::after');
      return {
        input: style('api-base'),
        select: style('sync-preset'),
        appearance: getComputedStyle(select).appearance,
        chevron: chevron.content !== 'none' && parseFloat(chevron.width) > 0 && parseFloat(chevron.borderRightWidth) > 0,
      };
    });
    assert.deepEqual(look.select, look.input);
    assert.equal(look.appearance, 'none');
    assert.ok(look.chevron, 'a chevron is drawn');
  });

  test('the Advanced marker is the page\'s own and turns when the section opens', async (t) => {
    const page = await load(t, {});
    const marker = () =>
      page.evaluate(() => {
        const summary = document.querySelector('summary');
        const before = getComputedStyle(summary, '::before');
        return {
          native: getComputedStyle(summary).display === 'list-item',
          drawn: before.content !== 'none' && parseFloat(before.borderLeftWidth) > 0,
          turned: before.transform !== 'none',
        };
      });
    assert.deepEqual(await marker(), { native: false, drawn: true, turned: false });
    await page.click('summary');
    assert.deepEqual(await marker(), { native: false, drawn: true, turned: true });
    await page.click('summary');
    assert.deepEqual(await marker(), { native: false, drawn: true, turned: false });
  });
});

describe('companion settings and diagnostics', PARALLEL, () => {
  test('the three switches show what the program holds and go out with Save', async (t) => {
    const page = await load(t, { config: { ...DEFAULT_CONFIG, closeToTray: true, autoSession: true, startAtLogin: 'yes' } });
    await page.click('summary');
    const shown = () =>
      page.evaluate(() =>
        ['close-to-tray', 'start-at-login', 'auto-session'].map((id) => {
          const box = document.getElementById(id);
          return [box.checked, box.closest('label').textContent];
        }),
      );
    assert.deepEqual(await shown(), [
      [true, 'Keep running in the tray when closed'],
      [false, 'Start when I log in'],
      [true, 'Start and end sessions with the game'],
    ], 'only true is on');
    await page.click('text=Start when I log in');
    await page.uncheck('#auto-session');
    await page.click('#save');
    await page.waitForFunction(() => document.getElementById('save').textContent === 'Saved ✓');
    const sent = (await calls(page)).filter((x) => x.command === 'set_config');
    assert.deepEqual(sent[0].args.config, {
      ...DEFAULT_CONFIG, closeToTray: true, startAtLogin: true, autoSession: false,
    });
  });

  test('Copy diagnostics puts the program\'s text on the clipboard and says so', async (t) => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    const page = await load(t, {});
    await page.evaluate(() => (window.__stub.responses.get_diagnostics = 'Tallowmere diagnostics\nsettings: {"syncCode": "(set, hidden)"}\n'));
    await page.click('summary');
    await page.click('#copy-diagnostics');
    await page.waitForFunction(() => document.getElementById('copy-diagnostics').textContent === 'Copied ✓');
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      'Tallowmere diagnostics\nsettings: {"syncCode": "(set, hidden)"}\n',
    );
    await page.waitForFunction(() => document.getElementById('copy-diagnostics').textContent === 'Copy diagnostics');

    await page.evaluate(() => (window.__stub.errors.get_diagnostics = 'the program is busy'));
    await page.click('#copy-diagnostics');
    await page.waitForFunction(() => document.getElementById('error-line').textContent === 'the program is busy');
    assert.equal(await page.textContent('#copy-diagnostics'), 'Copy diagnostics');
  });

  test('Open log folder asks the program to open it', async (t) => {
    const page = await load(t, {});
    await page.click('summary');
    await page.click('#open-log-folder');
    await page.waitForFunction(() => window.__stub.calls.some((c) => c.command === 'open_log_folder'));
    assert.equal(await page.textContent('#error-line'), '');
  });

  test('the open Advanced section keeps the page 440 px wide', async (t) => {
    const page = await load(t, {});
    await page.click('summary');
    await page.evaluate(() => document.fonts.ready);
    const look = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      right: Math.max(
        ...['se-dir', 'close-to-tray', 'start-at-login', 'auto-session', 'copy-diagnostics', 'open-log-folder'].map(
          (id) => document.getElementById(id).closest('label, .btn-row').getBoundingClientRect().right,
        ),
      ),
      buttons: ['copy-diagnostics', 'open-log-folder'].map((id) => {
        const b = document.getElementById(id);
        return b.scrollWidth <= b.clientWidth;
      }),
    }));
    assert.ok(look.scroll <= 440, `page scrolls sideways: ${look.scroll}`);
    assert.ok(look.right <= 440 - 20 - 16, `a control reaches ${look.right}`);
    assert.deepEqual(look.buttons, [true, true], 'button texts fit');
    assert.ok((await page.evaluate(() => window.__stub.sizes)).every(([w]) => w === 440));
  });
});

describe('window size', PARALLEL, () => {
  const appHeight = (page) =>
    page.evaluate(() => Math.ceil(document.getElementById('app').getBoundingClientRect().height));
  const sizes = (page) => page.evaluate(() => window.__stub.sizes);
  const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  test('follows the content at width 440 and is sent only when it changes', async (t) => {
    const page = await load(t, {});
    await page.evaluate(() => document.fonts.ready);
    await settle(page);
    const start = await appHeight(page);
    assert.deepEqual((await sizes(page)).at(-1), [440, start]);

    const detailsBefore = await page.evaluate(() => document.querySelector('details').getBoundingClientRect().height);
    await page.click('summary');
    await settle(page);
    const detailsOpen = await page.evaluate(() => document.querySelector('details').getBoundingClientRect().height);
    const opened = await appHeight(page);
    assert.ok(opened > start);
    assert.ok(Math.abs(opened - start - (detailsOpen - detailsBefore)) <= 1, 'grows by the section');
    assert.deepEqual((await sizes(page)).at(-1), [440, opened]);

    await page.click('summary');
    await settle(page);
    assert.deepEqual((await sizes(page)).at(-1), [440, start]);

    const count = (await sizes(page)).length;
    await pushStatus(page, IDLE_STATUS);
    await pushStatus(page, IDLE_STATUS);
    await settle(page);
    assert.equal((await sizes(page)).length, count, 'same height, no resize');

    // Five observer callbacks within half a pixel cross a whole pixel at most once.
    for (const px of [0.1, 0.2, 0.3, 0.4, 0.5]) {
      await page.evaluate((p) => (document.getElementById('session-line').style.paddingTop = `${p}px`), px);
      await settle(page);
    }
    assert.ok((await sizes(page)).length - count <= 1, 'sub-pixel changes do not resize the window');
    await page.evaluate(() => (document.getElementById('session-line').style.paddingTop = ''));
    await settle(page);
    assert.deepEqual((await sizes(page)).at(-1), [440, start]);

    await pushStatus(page, { ...IDLE_STATUS, lastError: 'upload failed: ' + 'x'.repeat(2000) });
    await settle(page);
    const grown = await appHeight(page);
    const lineHeight = await page.evaluate(() => {
      const line = document.getElementById('error-line');
      return parseFloat(getComputedStyle(line).lineHeight) || line.getBoundingClientRect().height / 3;
    });
    const errorHeight = await page.evaluate(() => document.getElementById('error-line').getBoundingClientRect().height);
    assert.ok(errorHeight <= 3 * lineHeight + 1, `at most three lines (${errorHeight}px)`);
    assert.ok(grown > start);
    assert.deepEqual((await sizes(page)).at(-1), [440, grown]);

    const all = await sizes(page);
    for (let i = 1; i < all.length; i++) assert.notEqual(all[i][1], all[i - 1][1], 'no repeated height');
    assert.ok(all.every(([w]) => w === 440));
  });
});
