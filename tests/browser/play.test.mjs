// Plays exported works in a real browser engine against the launcher binary:
//   node play.test.mjs --engine chromium|webkit|firefox --launcher <binary> [--browser <binary>]
// One body of checks for every engine; engine-*.mjs adapts each driver to the page calls used
// here. Exits 77 (skipped) only when the engine or its driver is not installed.
//
// WebKit's driver reports no network traffic and no console, so its page has no log and no
// wire watch. What only Chromium and Firefox can show, and the WebKit run leaves out:
//  - the status and Content-Range of each answer the video element itself got;
//  - the 403 on the wire, with the foreign Origin, for a fetch that CORS then hides;
//  - the status of a navigation, and every failed request or console error of a page.
// Every engine, WebKit included, judges the same behaviour from the page's own fetches and
// Resource Timing: the whole file, a middle and a tail range, the video element's own load, a
// form posted from another origin that shows the refusal, the page's own error record.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { demoRoot, makeFixtureWork, probeColours } from './fixture.mjs';
import {
  killLauncher, pause, readyNotice, startLauncher, stopLauncher, withLimit,
} from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, 'artifacts');
const { values: options } = parseArgs({ options: { engine: { type: 'string' },
                                                   launcher: { type: 'string' },
                                                   browser: { type: 'string' } } });

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  process.exit(77);
}

const engines = ['chromium', 'webkit', 'firefox'];
if (!engines.includes(options.engine)) {
  console.error(`no engine ${options.engine ?? '(give --engine)'}; one of ${engines.join(', ')}`);
  process.exit(1);
}
if (!options.launcher || !existsSync(options.launcher)) {
  console.error(`no launcher binary at ${options.launcher ?? '(give --launcher <path>)'}`);
  process.exit(1);
}
const engine = await import(`./engine-${options.engine}.mjs`);
const found = await engine.find(options.browser);
if (found.skip) skip(`${engine.name}: ${found.skip}`);

const sessionPath = '/__vesnaro/session';
const readyEvent = { type: 'message', data: 'vesnaro-session-ready', lastEventId: '' };
const stopLimitMs = 6000;

// Polls the page until fn(arg) is truthy; a page between two documents just answers later.
async function waitFor(page, fn, arg, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await page.evaluate(fn, arg);
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`${what} within ${ms} ms${last ? ` (${last.message})` : ''}`);
    }
    await pause(100);
  }
}

async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  const path = join(artifacts, `${engine.name}-${name}.png`);
  await page.screenshot(path);
  console.log(`# screenshot: ${path}`);
}

// Serves one page from another loopback origin that reaches for the launcher three ways: a
// fetch and an event stream, which CORS would hide anyway, and a form, whose answer the
// browser shows.
async function startForeignOrigin(service) {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><title>elsewhere</title>
      <form method="post" action="${service}index.json"><input name="x" value="1"></form>
      <script>
        const seen = {};
        fetch(${JSON.stringify(`${service}index.json`)}).then(
            (r) => { seen.fetch = { rejected: false, status: r.status }; },
            (e) => { seen.fetch = { rejected: true, name: e.name }; });
        const source = new EventSource(${JSON.stringify(`${service}${sessionPath.slice(1)}`)});
        let messages = 0;
        source.onmessage = () => { messages += 1; };
        source.onerror = () => { seen.stream = { readyState: source.readyState, messages }; };
        window.__crossOrigin = seen;
      </script>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// Brings a work up under the launcher and a browser page; tears both down afterwards.
function servedWork(makeRoot) {
  const state = {};
  before(async () => {
    state.root = makeRoot();
    state.run = startLauncher(options.launcher, state.root);
    state.url = await withLimit(state.run.url, 20000, 'no ready line');
    state.browser = await found.open();
    state.page = state.browser.page;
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

// What the driver reported going wrong, less what the checks caused on purpose.
function unexpectedProblems(state, refusedOnPurpose = []) {
  const onPurpose = (problem) => {
    if (problem.kind === 'failed') return problem.dropped || problem.url.endsWith(sessionPath);
    if (problem.kind !== 'console' || !engine.loadFailureMessage?.test(problem.text)) return false;
    const where = new URL(problem.url || 'about:blank');
    return where.href.startsWith(state.url) && refusedOnPurpose.includes(where.pathname);
  };
  return state.page.log.problems.filter((problem) => !onPurpose(problem))
      .map((problem) => `${problem.kind}: ${problem.text} (${problem.url ?? ''})`);
}

// A sanitizer report raced by a clean exit can leave status 0, so stderr is read as well.
async function expectStopped(state) {
  const exit = await stopLauncher(state.run, stopLimitMs);
  assert.deepEqual(exit, { code: 0, signal: null }, state.run.stderr);
  assert.equal(state.run.stderr, '');
  await waitFor(state.page, () => document.getElementById('session-state').textContent === 'ended',
                null, stopLimitMs, 'the page did not see the session end');
  assert.equal(state.run.stdout, `VESNARO_WEB_URL=${state.url}\n${readyNotice}\n`);
}

describe(`fixture work in ${engine.name}`, () => {
  const refusedPaths = ['/secret.txt', '/.git/config', '/assets/', '/Index.html'];
  const state = servedWork(makeFixtureWork);
  let results;
  before(async () => {
    // A module refused for its type never runs, so the long wait is only for a running page.
    const started = await waitFor(state.page, () => window.__results !== undefined, null, 10000,
                                  'no results').then(() => true, () => false);
    if (started) {
      await waitFor(state.page, () => window.__checksDone === true, null, 40000, 'checks')
          .catch(() => {});
    }
    results = await state.page.evaluate(() => window.__results ?? null);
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
    assert.deepEqual(observed('video'),
                     { duration: 4, width: 480, height: 270, seekedTo: 3, loadedByVideo: true });
    const size = statSync(join(state.root, 'assets/video/intro.mp4')).size;
    assert.deepEqual(observed('range'), {
      whole: { status: 200, length: size, contentLength: String(size), acceptRanges: 'bytes' },
      middle: { status: 206, contentRange: `bytes 100-199/${size}`, length: 100, sameBytes: true },
      tail: { status: 206, contentRange: `bytes ${size - 1000}-${size - 1}/${size}`, length: 1000,
              sameBytes: true },
    });
  });

  // The video element's own requests differ by engine (Chromium and Firefox ask ranges only;
  // WebKit first asks the whole file), so the rule is checked, not the sequence.
  it('answers each request for the video by its Range', (t) => {
    if (!state.page.log) return t.skip('WebKit reports no network events');
    const size = statSync(join(state.root, 'assets/video/intro.mp4')).size;
    const video = new URL('assets/video/intro.mp4', state.url).href;
    const answers = state.page.log.responses.filter((r) => r.url === video && r.status !== 0);
    assert.ok(answers.some((r) => r.range), 'no request for the video asked a range');
    for (const answer of answers) {
      const asked = /^bytes=(\d+)-(\d*)$/.exec(answer.range ?? '');
      if (answer.conditional && answer.status === 304) continue;  // Firefox revalidates its cache
      if (!answer.range) {
        assert.deepEqual([answer.status, answer.contentLength], [200, String(size)],
                         JSON.stringify(answer));
        continue;
      }
      assert.ok(asked, `a range the checks did not expect: ${JSON.stringify(answer)}`);
      const last = asked[2] === '' ? size - 1 : Math.min(Number(asked[2]), size - 1);
      assert.deepEqual([answer.status, answer.contentRange],
                       [206, `bytes ${asked[1]}-${last}/${size}`], JSON.stringify(answer));
    }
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

  it('refuses a page of another origin', { timeout: 30000 }, async () => {
    const foreign = await startForeignOrigin(state.url);
    const page = await state.browser.newPage();
    try {
      const target = `${state.url}index.json`;
      const wire = await page.watchWire?.(target);
      await page.goto(`${foreign.origin}/`);
      const seen = await waitFor(page, () => window.__crossOrigin?.fetch &&
                                             window.__crossOrigin?.stream && window.__crossOrigin,
                                 null, 10000, 'the foreign page saw no outcome');
      assert.deepEqual(seen, { fetch: { rejected: true, name: 'TypeError' },
                               stream: { readyState: 2, messages: 0 } });
      if (wire) {
        assert.deepEqual(await withLimit(wire.answer, 10000, 'no answer seen'),
                         { status: 403, origin: foreign.origin });
      }
      // CORS hides the fetch's answer whatever it is; a posted form's answer is shown.
      await page.evaluate(() => { setTimeout(() => document.forms[0].submit(), 0); });
      const shown = await waitFor(
          page, (origin) => location.origin === origin && document.readyState === 'complete' &&
                            document.body.textContent,
          new URL(state.url).origin, 10000, 'the posted form showed nothing');
      assert.equal(shown, 'Local origin required\n');
    } finally {
      await page.close();
      foreign.server.close();
    }
  });

  it('refuses a host name other than the service address', { timeout: 20000 }, async () => {
    const page = await state.browser.newPage();
    try {
      const status = await page.goto(state.url.replace('127.0.0.1', 'localhost'));
      if (page.log) assert.equal(status, 403);  // WebKit: WebDriver does not tell
      assert.deepEqual(await page.evaluate(async () => {
        const response = await fetch(location.href);
        return { shown: document.body.textContent, status: response.status,
                 text: await response.text() };
      }), { shown: 'Local origin required\n', status: 403, text: 'Local origin required\n' });
    } finally {
      await page.close();
    }
  });

  it('loads without page errors', async () => {
    assert.deepEqual(await state.page.evaluate(() => window.__pageErrors), []);
    if (state.page.log) {
      assert.deepEqual(unexpectedProblems(state, [...refusedPaths, '/index.json']), []);
    }
  });

  it('ends the session stream and exits 0 on SIGINT', { timeout: 20000 }, async () => {
    await expectStopped(state);
    assert.deepEqual(await state.page.evaluate(() => window.__session),
                     { states: ['connecting', 'live', 'ended'], messages: [readyEvent] });
  });
});

describe(`demo work in ${engine.name}`, () => {
  const state = servedWork(() => demoRoot);

  it('shows the game with its title, build and intro', { timeout: 20000 }, async () => {
    const { page } = state;
    await waitFor(page, () => document.getElementById('build').textContent !== 'Loading…', null,
                  10000, 'the build line stayed empty');
    await waitFor(page, () => document.getElementById('intro-video').readyState >= 1, null, 10000,
                  'the intro video loaded no metadata');
    // Paused, so that its end cannot close the intro before the click does.
    assert.deepEqual(await page.evaluate(() => {
      const video = document.getElementById('intro-video');
      video.pause();
      const title = document.querySelector('img.title');
      return { build: document.getElementById('build').textContent,
               title: title.complete && title.naturalWidth, duration: Math.round(video.duration),
               introShown: !document.getElementById('intro').hidden };
    }), { build: 'Lantern Drift 1.0.0', title: 332, duration: 4, introShown: true });
    await page.click('#start');
    assert.equal(await page.evaluate(
        () => getComputedStyle(document.getElementById('intro')).display), 'none');
  });

  it('goes live on the session stream', { timeout: 20000 }, async () => {
    await waitFor(state.page,
                  () => document.getElementById('session-state').textContent === 'live', null,
                  10000, 'the session did not go live');
    await screenshot(state.page, 'demo-work');
  });

  it('loads every file whole, without refusals or page errors', async () => {
    const files = ['assets/css/style.css', 'assets/js/main.js', 'assets/img/title.png',
                   'index.json', 'app-config.json'];
    const urls = files.map((file) => new URL(file, state.url).href);
    // WebKit's Resource Timing has no responseStatus.
    const status = engine.resourceTimingStatus === false ? null : 200;
    assert.deepEqual(await state.page.evaluate((names) => names.map((name) => {
      const entry = performance.getEntriesByName(name).at(-1);
      return entry ? [entry.encodedBodySize, entry.responseStatus ?? null] : 'never loaded';
    }), urls), files.map((file) => [statSync(join(demoRoot, file)).size, status]));
    if (state.page.log) {
      assert.deepEqual(state.page.log.responses.filter((r) => r.status >= 400), []);
      assert.deepEqual(unexpectedProblems(state), []);
    }
  });

  it('ends the session stream and exits 0 on SIGINT', { timeout: 20000 },
     () => expectStopped(state));
});
