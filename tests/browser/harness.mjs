// Starts the launcher and the helper processes of the browser tests, and stops them.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { createServer } from 'node:net';
import { delimiter, join } from 'node:path';

export const readyNotice = 'Local playback is ready. Close this window or press Ctrl+C to stop.';

export function isExecutable(path) {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// An explicit choice is not second-guessed; otherwise the first of names found on PATH.
export function findProgram(given, names) {
  if (given) return isExecutable(given) ? given : null;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of names) {
      if (dir && isExecutable(join(dir, name))) return join(dir, name);
    }
  }
  return null;
}

export function withLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A port the system has just handed out, so never one of the playback range's.
export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Children still running when this process ends, however it ends, are killed by their pid
// (a whole group for those that start browsers of their own).
const running = new Set();
process.on('exit', () => running.forEach((kill) => kill()));
process.once('SIGTERM', () => process.exit(143));

export function spawnTracked(binary, args, options = {}) {
  const child = spawn(binary, args, options);
  const kill = () => {
    try {
      if (options.detached) process.kill(-child.pid, 'SIGKILL');
      else child.kill('SIGKILL');
    } catch {}  // already gone
  };
  running.add(kill);
  child.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (error) => resolve({ code: null, signal: null, error: error.message }));
  });
  child.exited.then(() => { if (!options.detached) running.delete(kill); });
  child.killTracked = async () => {
    kill();
    running.delete(kill);
    await child.exited;
  };
  return child;
}

export function startLauncher(binary, root) {
  const child = spawnTracked(binary, ['-no-browser', '-root', root],
                             { stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '', exited: child.exited };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { run.stderr += text; });
  run.url = new Promise((resolve, reject) => {
    child.stdout.on('data', (text) => {
      run.stdout += text;
      const ready = /^VESNARO_WEB_URL=(.*)\n/.exec(run.stdout);
      if (ready) resolve(ready[1]);
    });
    run.exited.then((exit) => reject(new Error(
        `launcher ended before its ready line: ${JSON.stringify(exit)}\n${run.stderr}`)));
  });
  return run;
}

// SIGINT is the user's Ctrl+C; the launcher owes a graceful stop within its 3 s deadline.
export function stopLauncher(run, ms) {
  run.child.kill('SIGINT');
  return withLimit(run.exited, ms, 'launcher did not exit after SIGINT');
}

export async function killLauncher(run) {
  if (run?.child.exitCode === null && run.child.signalCode === null) await run.child.killTracked();
}

// playwright-core and puppeteer-core pages share the calls used here, so one wrapper serves
// both. The log holds every response and every problem the driver reports.
export function drivenPage(page, { watchWire, isDropped = () => false }) {
  const log = { responses: [], problems: [] };
  page.on('response', (response) => {
    const asked = response.request().headers();
    log.responses.push({
      url: response.url(), status: response.status(), range: asked.range,
      conditional: Boolean(asked['if-modified-since'] || asked['if-none-match']),
      contentRange: response.headers()['content-range'],
      contentLength: response.headers()['content-length'],
    });
  });
  page.on('pageerror', (error) => log.problems.push({ kind: 'page error', text: error.message }));
  page.on('console', (message) => {
    if (message.type() === 'error') {
      log.problems.push({ kind: 'console', text: message.text(), url: message.location().url });
    }
  });
  page.on('requestfailed', (request) => log.problems.push({
    kind: 'failed', url: request.url(), text: request.failure()?.errorText,
    dropped: isDropped(request),
  }));
  return {
    log,
    goto: async (url) => (await page.goto(url))?.status() ?? null,
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    click: (selector) => page.click(selector),
    screenshot: (path) => page.screenshot({ path, fullPage: true }),
    watchWire: (url) => watchWire(page, url),
    close: () => page.close(),
  };
}
