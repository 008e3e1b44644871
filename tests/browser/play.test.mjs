// Plays exported works in a real chromium against the launcher binary:
//   node play.test.mjs --launcher <binary> [--chromium <binary>]
// Exits 77 (skipped) only when chromium or playwright-core is not installed.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { demoRoot, makeFixtureWork, probeColours } from './fixture.mjs';
import {
  findChromium, killLauncher, openBrowser, readyNotice, startLauncher, stopLauncher, withLimit,
} from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, 'artifacts');
const { values: options } = parseArgs({ options: { launcher: { type: 'string' },
                                                   chromium: { type: 'string' } } });

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  process.exit(77);
}

if (!options.launcher || !existsSync(options.launcher)) {
  console.error(`no launcher binary at ${options.launcher ?? '(give --launcher <path>)'}`);
  process.exit(1);
}
const chromiumPath = findChromium(options.chromium);
if (!chromiumPath) {
  const where = options.chromium ? `at ${options.chromium}` : 'on PATH';
  skip(`no chromium ${where}; scripts/deps.sh test installs it`);
}
const playwright = await import('playwright-core').catch(
    () => skip('node_modules/playwright-core is missing; scripts/deps.sh test runs npm ci'));

const sessionPath = '/__vesnaro/session';
const readyEvent = { type: 'message', data: 'vesnaro-session-ready', lastEventId: '' };
const stopLimitMs = 6000;

async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  const path = join(artifacts, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  console.log(`# screenshot: ${path}`);
}

// Serves one page from another loopback origin that reads the launcher's index.json.
async function startForeignOrigin(target) {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><title>elsewhere</title><script>
      fetch(${JSON.stringify(target)}).then(
        (r) => { window.__crossOrigin = { rejected: false, status: r.status }; },
        (e) => { window.__crossOrigin = { rejected: true, name: e.name }; });
    </script>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// The page cannot see the status of a response that CORS blocks, so it is read off the wire.
async function watchRequest(cdp, url) {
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

// Brings a work up under the launcher and a browser page; tears both down afterwards.
function servedWork(makeRoot, refusedOnPurpose = []) {
  const state = { responses: [], problems: [] };
  before(async () => {
    state.root = makeRoot();
    state.run = startLauncher(options.launcher, state.root);
    state.url = await withLimit(state.run.url, 20000, 'no ready line');
    state.browser = await openBrowser(playwright, chromiumPath);
    state.page = state.browser.page;
    state.page.on('response', (response) => state.responses.push({
      url: response.url(), status: response.status(), type: response.request().resourceType(),
      range: response.request().headers().range, contentRange: response.headers()['content-range'],
    }));
    state.page.on('pageerror', (error) => state.problems.push(`page error: ${error.message}`));
    state.page.on('console', (message) => {
      if (message.type() !== 'error') return;
      const where = new URL(message.location().url || 'about:blank');
      const onPurpose = where.href.startsWith(state.url) &&
                        refusedOnPurpose.includes(where.pathname) &&
                        message.text().startsWith('Failed to load resource:');
      if (!onPurpose) state.problems.push(`console: ${message.text()} (${where.href})`);
    });
    // A media element drops its own requests as it seeks and pauses; that is no fault of ours.
    state.page.on('requestfailed', (request) => {
      const error = request.failure()?.errorText;
      const dropped = request.resourceType() === 'media' && error === 'net::ERR_ABORTED';
      if (!dropped && !request.url().endsWith(sessionPath)) {
        state.problems.push(`failed: ${request.url()}: ${error}`);
      }
    });
    await state.page.goto(state.url);
  }, { timeout: 40000 });
  after(async () => {
    await state.browser?.close();
    await killLauncher(state.run);
    if (state.root !== demoRoot) rmSync(state.root, { recursive: true, force: true });
    if (state.run?.stderr) {
      console.log(`# launcher stderr:\n${state.run.stderr.replace(/^/gm, '#   ')}`);
    }
  });
  return state;
}

// A sanitizer report raced by a clean exit can leave status 0, so stderr is read as well.
const sanitizerReport = /ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: (Address|Undefined)/;

async function expectStopped(state) {
  const exit = await stopLauncher(state.run, stopLimitMs);
  assert.deepEqual(exit, { code: 0, signal: null }, state.run.stderr);
  assert.doesNotMatch(state.run.stderr, sanitizerReport);
  await state.page.waitForFunction(
      () => document.getElementById('session-state').textContent === 'ended', null,
      { timeout: stopLimitMs });
  assert.equal(state.run.stdout, `VESNARO_WEB_URL=${state.url}\n${readyNotice}\n`);
}

describe('fixture work', () => {
  const refusedPaths = ['/secret.txt', '/.git/config', '/assets/', '/Index.html'];
  const state = servedWork(makeFixtureWork, [...refusedPaths, '/index.json']);
  let results;
  before(async () => {
    // A module refused for its type never runs, so the long wait is only for a running page.
    const started = await state.page
        .waitForFunction(() => window.__results !== undefined, null, { timeout: 10000 })
        .then(() => true, () => false);
    if (started) {
      await state.page.waitForFunction(() => window.__checksDone === true, null,
                                       { timeout: 40000 }).catch(() => {});
    }
    results = await state.page.evaluate(() => window.__results);
    await screenshot(state.page, 'fixture-work');
  }, { timeout: 60000 });

  function observed(name) {
    assert.ok(results, `the page's module script never ran, so check ${name} could not`);
    assert.ok(results[name], `check ${name} did not report; results: ${JSON.stringify(results)}`);
    assert.ok(results[name].ok, `check ${name} failed in the page: ${results[name].error}`);
    return results[name].value;
  }

  it('announces a service URL in the playback range', () => {
    assert.match(state.url, /^http:\/\/127\.0\.0\.1:1876[0-9]\/$/);
  });

  it('runs the module script with its .mjs import and applies the stylesheet', () => {
    assert.equal(observed('module-import'), 'mjs-module');
    assert.equal(observed('stylesheet'), 'rgb(18, 52, 86)');
  });

  it('instantiates WebAssembly by streaming', () => {
    assert.deepEqual(observed('wasm'), { sum: 42 });
  });

  it('serves the work descriptions', () => {
    assert.deepEqual(observed('json'), { name: 'fixture-work', title: 'Fixture work' });
  });

  it('sends each kind of file with its type and headers', () => {
    const sent = (type) => [200, type, 'nosniff', 'no-cache', 0];
    assert.deepEqual(observed('content-types'), {
      '/': sent('text/html; charset=utf-8'),
      'assets/js/main.js': sent('application/javascript'),
      'assets/js/report.mjs': sent('application/javascript'),
      'assets/css/style.css': sent('text/css; charset=utf-8'),
      'index.json': sent('application/json'),
      'assets/wasm/add.wasm': sent('application/wasm'),
      'assets/img/probe.png': sent('image/png'),
      'assets/video/intro.mp4': sent('video/mp4'),
    });
  });

  it('draws the image into a canvas unchanged', () => {
    assert.deepEqual(observed('image'), { width: 8, height: 8, corners: probeColours });
  });

  it('plays and seeks the video over range requests', () => {
    assert.deepEqual(observed('video'), { duration: 4, width: 480, height: 270, seekedTo: 3 });
    const size = statSync(join(state.root, 'assets/video/intro.mp4')).size;
    const media = state.responses.filter((r) => r.type === 'media');
    assert.ok(media.length > 0, 'the video element made no request');
    for (const response of media) {
      assert.equal(response.status, 206, JSON.stringify(response));
      assert.match(response.range ?? '', /^bytes=\d+-\d*$/, JSON.stringify(response));
      assert.match(response.contentRange ?? '', new RegExp(`^bytes \\d+-\\d+/${size}$`));
    }
    assert.deepEqual(observed('range'), {
      status: 206, contentRange: `bytes 100-199/${size}`, length: 100, sameBytes: true,
    });
  });

  it('answers paths outside the allow-list and other methods with refusals', () => {
    const notFound = [404, '404 page not found\n'];
    assert.deepEqual(observed('refused-paths'),
                     Object.fromEntries(refusedPaths.map((path) => [path, notFound])));
    assert.deepEqual(observed('post-refused'), [405, 'GET, HEAD', 'Method not allowed\n']);
  });

  it('goes live on the session stream', () => {
    assert.deepEqual(observed('session'), { state: 'live' });
  });

  it('refuses a fetch from a page of another origin', { timeout: 20000 }, async () => {
    const target = `${state.url}index.json`;
    const foreign = await startForeignOrigin(target);
    const page = await state.browser.context.newPage();
    try {
      const cdp = await state.browser.context.newCDPSession(page);
      const { answer } = await watchRequest(cdp, target);
      await page.goto(`${foreign.origin}/`);
      const outcome = await page.waitForFunction(() => window.__crossOrigin, null,
                                                 { timeout: 10000 });
      assert.deepEqual(await outcome.jsonValue(), { rejected: true, name: 'TypeError' });
      assert.deepEqual(await withLimit(answer, 10000, 'no answer seen'),
                       { status: 403, origin: foreign.origin });
    } finally {
      await page.close();
      foreign.server.close();
    }
  });

  it('refuses a host name other than the service address', { timeout: 20000 }, async () => {
    const page = await state.browser.context.newPage();
    try {
      const response = await page.goto(state.url.replace('127.0.0.1', 'localhost'));
      assert.equal(response.status(), 403);
      assert.equal(await response.text(), 'Local origin required\n');
    } finally {
      await page.close();
    }
  });

  it('loads without page errors', () => {
    assert.deepEqual(state.problems, []);
  });

  it('ends the session stream and exits 0 on SIGINT', { timeout: 20000 }, async () => {
    await expectStopped(state);
    assert.deepEqual(await state.page.evaluate(() => window.__session),
                     { states: ['connecting', 'live', 'ended'], messages: [readyEvent] });
  });
});

describe('demo work', () => {
  const state = servedWork(() => demoRoot);

  it('shows the game with its title, build and intro', { timeout: 20000 }, async () => {
    const { page } = state;
    await page.waitForFunction(() => document.getElementById('build').textContent !== 'Loading…');
    assert.equal(await page.textContent('#build'), 'Lantern Drift 1.0.0');
    assert.equal(await page.$eval('img.title', (image) => image.complete && image.naturalWidth),
                 332);
    await page.waitForFunction(() => document.getElementById('intro-video').readyState >= 1);
    assert.equal(await page.$eval('#intro-video', (video) => Math.round(video.duration)), 4);
    await page.click('#start');
    assert.equal(await page.isHidden('#intro'), true);
  });

  it('goes live on the session stream', { timeout: 20000 }, async () => {
    await state.page.waitForFunction(
        () => document.getElementById('session-state').textContent === 'live', null,
        { timeout: 10000 });
    await screenshot(state.page, 'demo-work');
  });

  it('loads every file without refusals or page errors', () => {
    assert.deepEqual(state.responses.filter((r) => r.status >= 400), []);
    assert.deepEqual(state.problems, []);
  });

  it('ends the session stream and exits 0 on SIGINT', { timeout: 20000 },
     () => expectStopped(state));
});
