// The panel as a player on a Steam Deck uses it: the headless agent serving the page on
// loopback, Debian's Chromium signing in with the token from the agent's file, and a session
// started from the page against the stand-in game and web app. The page's calls and events go
// over the panel's HTTP bridge, not a stub.
//   TALLOWMERE_HEADLESS, TALLOWMERE_INGEST_SERVER, TALLOWMERE_GAME: the programs;
//   TALLOWMERE_PANEL_SCREENSHOT (optional): where to save a picture of the live panel.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { launchBrowser } from '../../ui/test/support.js';

const env = process.env;

function start(bin, args, extraEnv) {
  const child = spawn(bin, args, { env: { ...env, ...extraEnv }, stdio: ['pipe', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  return child;
}

async function until(what, check, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const exists = (path) => stat(path).then(() => true, () => false);

test('the served panel signs in and starts a session against the stand-ins', { timeout: 150000 }, async (t) => {
  const work = await mkdtemp(join(tmpdir(), 'tallowmere-panel-'));
  const children = [];
  let browser;
  t.after(async () => {
    await browser?.close();
    for (const child of children.reverse()) child.kill('SIGTERM');
    await rm(work, { recursive: true, force: true });
  });
  const home = {
    HOME: join(work, 'home'),
    XDG_CONFIG_HOME: join(work, 'config'),
    XDG_DATA_HOME: join(work, 'data'),
    XDG_STATE_HOME: join(work, 'state'),
  };

  const web = start(env.TALLOWMERE_INGEST_SERVER, ['--port', '0', '--sync-code', 'deck-code', '--store', join(work, 'store')]);
  children.push(web);
  const webBase = await until('the web app', () => web.output.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/)?.[1]);

  const game = start(env.TALLOWMERE_GAME, ['--debugger', '--fixture', 'party'], home);
  children.push(game);
  const agent = start(env.TALLOWMERE_HEADLESS, ['--serve', '--port', '0'], home);
  children.push(agent);
  await until('the panel', () => agent.output.includes('Tallowmere panel: '));
  const address = (await readFile(join(work, 'state/tallowmere/panel-address'), 'utf8')).trim();
  const token = (await readFile(join(work, 'state/tallowmere/panel-token'), 'utf8')).trim();

  browser = await launchBrowser();
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warning') problems.push(`console: ${msg.text()}`);
  });

  // Signing in leaves the token out of the address bar and in a cookie scripts cannot read.
  await page.goto(`${address}?token=${token}`);
  assert.equal(page.url(), address);
  const [cookie] = await browser.context.cookies(address);
  assert.equal(cookie.value, token);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie), '');

  // The player sets the web app and the sync code once.
  await page.waitForSelector('#save:not([disabled])');
  await page.fill('#api-base', webBase);
  await page.fill('#sync-code', 'deck-code');
  await page.click('#save');
  await page.waitForSelector('#save:has-text("Saved")');
  const config = JSON.parse(await readFile(join(work, 'config/tallowmere/config.json'), 'utf8'));
  assert.equal(config.syncCode, 'deck-code');
  assert.equal(config.apiBase, webBase);

  // In the game: once the agent's mod is in, one export by its console command.
  await until('the capture mod in the game', () => /: = loaded$/m.test(game.output), 60000);
  game.stdin.write('client\n!divod_avuvuviv\n');
  // The four checks light up from the agent's events.
  await page.waitForFunction(() => document.querySelectorAll('.checks li.ok').length === 4, null, {
    timeout: 60000,
  });

  await page.click('#toggle');
  await page.waitForSelector('#session-line.active', { timeout: 20000 });
  await until('the snapshot at the web app', () => exists(join(work, 'store/snapshot.json')), 30000);
  const log = await readFile(join(work, 'store/session.log'), 'utf8');
  assert.match(log, /start/);
  assert.equal(await page.textContent('#toggle'), 'Pause session');
  // The accepted upload comes back to the page as an event.
  await page.waitForFunction(() => /^Syncing — seq \d+/.test(document.getElementById('session-line').textContent), null, {
    timeout: 20000,
  });

  // A browser tab on the Deck's screen: the page keeps the window's width, and nothing is cut off.
  await page.setViewportSize({ width: 1280, height: 640 });
  const box = await page.evaluate(() => {
    const r = document.getElementById('app').getBoundingClientRect();
    return { width: r.width, overflow: getComputedStyle(document.body).overflowY };
  });
  assert.deepEqual(box, { width: 440, overflow: 'auto' });
  if (env.TALLOWMERE_PANEL_SCREENSHOT) {
    await page.screenshot({ path: env.TALLOWMERE_PANEL_SCREENSHOT, fullPage: true });
  }
  assert.deepEqual(problems, []);
});
