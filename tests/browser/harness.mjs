// Starts the launcher and the system chromium for the browser tests, and stops both.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';

export const readyNotice = 'Local playback is ready. Close this window or press Ctrl+C to stop.';

const chromiumFlags = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

function isExecutable(path) {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

export function findChromium(given) {
  if (given) return isExecutable(given) ? given : null;  // an explicit choice is not second-guessed
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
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

// Launchers still running when this process ends, however it ends, are killed by their pid.
const running = new Set();
process.on('exit', () => running.forEach((child) => child.kill('SIGKILL')));
process.once('SIGTERM', () => process.exit(143));

export function startLauncher(binary, root) {
  const child = spawn(binary, ['-no-browser', '-root', root],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  child.on('exit', () => running.delete(child));
  const run = { child, stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { run.stderr += text; });
  run.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (error) => resolve({ code: null, signal: null, error: error.message }));
  });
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
  if (run?.child.exitCode === null && run.child.signalCode === null) {
    run.child.kill('SIGKILL');
    await run.exited;
  }
}

export async function openBrowser(playwright, executablePath) {
  const profile = mkdtempSync(join(tmpdir(), 'vesnaro-chromium-'));
  const context = await playwright.chromium.launchPersistentContext(profile, {
    executablePath, headless: true, args: chromiumFlags, viewport: { width: 960, height: 720 },
  });
  const page = context.pages()[0] ?? await context.newPage();
  return {
    context, page,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
