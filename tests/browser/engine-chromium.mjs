// Chromium through playwright-core, with the DevTools protocol for what the page cannot see.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { drivenPage, findProgram } from './harness.mjs';

export const name = 'chromium';

// Chromium reports every refused fetch as a console error of its own.
export const loadFailureMessage = /^Failed to load resource:/;

const flags = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

export async function find(given) {
  const binary = findProgram(given, ['chromium', 'chromium-browser']);
  if (!binary) {
    const where = given ? `at ${given}` : 'on PATH';
    return { skip: `no chromium ${where}; scripts/deps.sh test installs it` };
  }
  const playwright = await import('playwright-core').catch(() => null);
  if (!playwright) {
    return { skip: 'node_modules/playwright-core is missing; scripts/deps.sh test runs npm ci' };
  }
  return { open: () => open(playwright, binary) };
}

// A media element drops its own requests as it seeks and pauses.
const isDropped = (request) =>
  request.resourceType() === 'media' && request.failure()?.errorText === 'net::ERR_ABORTED';

// The response events leave out what CORS blocks, so its status is read off the wire.
async function watchWire(page, url) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const requests = new Map();
  const answer = new Promise((resolve) => {
    const note = (id, facts) => {
      const request = Object.assign(requests.get(id) ?? {}, facts);
      requests.set(id, request);
      if (request.url === url && 'origin' in request && 'status' in request) {
        resolve({ status: request.status, origin: request.origin });
      }
    };
    cdp.on('Network.requestWillBeSent', (e) => note(e.requestId, { url: e.request.url }));
    cdp.on('Network.requestWillBeSentExtraInfo',
           (e) => note(e.requestId, { origin: e.headers.Origin ?? null }));
    cdp.on('Network.responseReceivedExtraInfo',
           (e) => note(e.requestId, { status: e.statusCode }));
  });
  return { answer };
}

async function open(playwright, executablePath) {
  const profile = mkdtempSync(join(tmpdir(), 'vesnaro-chromium-'));
  const context = await playwright.chromium.launchPersistentContext(profile, {
    executablePath, headless: true, args: flags, viewport: { width: 960, height: 720 },
  });
  const wrap = (page) => drivenPage(page, { watchWire, isDropped });
  return {
    page: wrap(context.pages()[0] ?? await context.newPage()),
    newPage: async () => wrap(await context.newPage()),
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
