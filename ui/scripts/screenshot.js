// Renders the page in headless Chromium at the window's width, in a few states, as PNG files.
// Usage: node scripts/screenshot.js [output folder]   (build first: npm run build)
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { IDLE_STATUS, launchBrowser, openPage, pushStatus, serveDist } from '../test/support.js';

const STATES = {
  idle: IDLE_STATUS,
  live: {
    ...IDLE_STATUS,
    gameDetected: true,
    seDir: 'C:\\Users\\Player\\AppData\\Local\\Larian Studios\\Baldur\'s Gate 3\\Script Extender',
    gameBinDir: 'C:\\Games\\Baldurs Gate 3\\bin',
    snapshotFilePresent: true,
    sessionPhase: 'live',
    lastSeq: 128,
    lastSyncAt: '2025-03-14T18:42:07Z',
    injectorStatus: 'injected',
    injectorMessage: 'loaded into the running game',
  },
  advanced: IDLE_STATUS,
  paused: {
    ...IDLE_STATUS,
    gameDetected: true,
    seDir: 'C:\\Users\\Player\\AppData\\Local\\Larian Studios\\Baldur\'s Gate 3\\Script Extender',
    sessionPhase: 'paused',
    lastSeq: 128,
    injectorStatus: 'debugger-unreachable',
    injectorMessage: 'Script Extender debugger is off — switched on; restart the game',
    lastError: 'upload failed: error sending request for url (http://127.0.0.1:3000/api/ingest)',
  },
};

// Interactions to show besides the status; a state's name picks them.
const ACTIONS = {
  advanced: async (page) => {
    await page.click('summary');
    await page.fill('#se-dir', 'D:\\Games\\SE');
    await page.focus('#se-dir');
  },
};

const out = process.argv[2] ?? 'screenshots';
await mkdir(out, { recursive: true });
const server = await serveDist();
const browser = await launchBrowser({ locale: 'en-GB', timezoneId: 'Europe/London' });
try {
  for (const [name, status] of Object.entries(STATES)) {
    const config = { apiBase: 'https://party.example.app', syncCode: 'tlw_3f9c2a', seDirOverride: '', syncPreset: 'normal' };
    const { page } = await openPage(browser.context, server.url, { config });
    await pushStatus(page, status);
    await ACTIONS[name]?.(page);
    await page.evaluate(() => document.fonts.ready);
    const height = await page.evaluate(() => Math.ceil(document.getElementById('app').getBoundingClientRect().height));
    await page.setViewportSize({ width: 440, height });
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(out, `${name}.png`) });
    console.log(`${name}.png 440x${height}`);
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
