// WebKitGTK's MiniBrowser through WebKitWebDriver (W3C WebDriver over node's fetch), on an Xvfb
// of its own: MiniBrowser has no working headless mode. WebDriver gives no network events and no
// console, so this engine's page has no log: the checks judge from the page's own fetches and
// Resource Timing instead.
import { readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { findProgram, freePort, isExecutable, pause, spawnTracked, withLimit } from './harness.mjs';

export const name = 'webkit';
export const loadFailureMessage = null;
export const resourceTimingStatus = false;  // Resource Timing entries carry no responseStatus

const elementKey = 'element-6066-11e4-a52e-4f735466cecf';

function findMiniBrowser() {
  for (const dir of readdirSync('/usr/lib', { withFileTypes: true })) {
    const path = join('/usr/lib', dir.name, 'webkit2gtk-4.1', 'MiniBrowser');
    if (dir.isDirectory() && isExecutable(path)) return path;
  }
  return null;
}

export async function find(given) {
  const driver = findProgram(null, ['WebKitWebDriver']);
  const miniBrowser = given ? (isExecutable(given) ? given : null) : findMiniBrowser();
  const xvfb = findProgram(null, ['Xvfb']);
  const missing = [
    !driver && 'WebKitWebDriver on PATH (webkit2gtk-driver)',
    !miniBrowser && (given ? `MiniBrowser at ${given}` :
                             'MiniBrowser under /usr/lib/*/webkit2gtk-4.1 (libwebkit2gtk-4.1-0)'),
    !xvfb && 'Xvfb on PATH (xvfb)',
  ].filter(Boolean);
  if (missing.length > 0) {
    return { skip: `no ${missing.join(', no ')}; scripts/deps.sh test installs them` };
  }
  return { open: () => open(driver, miniBrowser, xvfb) };
}

// -displayfd lets the server take the first free display and say which, so runs never clash.
async function startXvfb(binary) {
  const args = ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x960x24'];
  const child = spawnTracked(binary, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let said = '';
  let errors = '';
  child.stderr.on('data', (text) => { errors += text; });
  const display = new Promise((resolve, reject) => {
    child.stdio[3].on('data', (text) => {
      said += text;
      if (said.includes('\n')) resolve(`:${said.trim()}`);
    });
    child.exited.then((exit) => reject(
        new Error(`Xvfb ended: ${JSON.stringify(exit)}\n${errors}`)));
  });
  return { child, display: await withLimit(display, 10000, 'Xvfb named no display') };
}

class WebDriver {
  constructor(base) {
    this.base = base;
  }

  async call(method, path, body) {
    const response = await fetch(`${this.base}${path}`, {
      method, headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const { value } = await response.json();
    if (!response.ok) {
      throw new Error(`WebDriver ${method} ${path}: ${value?.error}: ${value?.message}`);
    }
    return value;
  }
}

async function startDriver(binary, display) {
  const port = await freePort();
  // A group of its own, so the MiniBrowser it starts goes down with it.
  const child = spawnTracked(binary, [`--port=${port}`], {
    detached: true, stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, DISPLAY: display },
  });
  child.output = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { child.output += text; });
  const client = new WebDriver(`http://127.0.0.1:${port}`);
  for (let tries = 0; ; tries++) {
    try {
      if ((await client.call('GET', '/status')).ready) return { child, client };
    } catch (error) {
      if (child.exitCode !== null || tries > 100) {
        throw new Error(`WebKitWebDriver did not come up: ${error.message}\n${child.output}`);
      }
    }
    await pause(100);
  }
}

function wrap(session, handle) {
  const inWindow = async () => {
    if (session.current !== handle) {
      await session.client.call('POST', `${session.path}/window`, { handle });
      session.current = handle;
    }
  };
  const command = async (method, path, body) => {
    await inWindow();
    return session.client.call(method, `${session.path}${path}`, body);
  };
  return {
    log: null,
    watchWire: null,
    async goto(url) {
      await command('POST', '/url', { url });
      return null;  // WebDriver does not tell the status of a navigation
    },
    async evaluate(fn, arg) {
      const outcome = await command('POST', '/execute/async', {
        script: `const done = arguments[arguments.length - 1];
                 Promise.resolve().then(() => (${fn})(arguments[0])).then(
                     (value) => done({ value: value === undefined ? null : value }),
                     (error) => done({ error: String((error && error.stack) || error) }));`,
        args: [arg ?? null],
      });
      if (outcome && 'error' in outcome) throw new Error(`in the page: ${outcome.error}`);
      return outcome?.value;
    },
    async click(selector) {
      const element = await command('POST', '/element', { using: 'css selector', value: selector });
      await command('POST', `/element/${element[elementKey]}/click`, {});
    },
    async screenshot(path) {
      writeFileSync(path, Buffer.from(await command('GET', '/screenshot'), 'base64'));
    },
    async close() {
      await command('DELETE', '/window');
      // WebDriver keeps no current window after a close; every later command needs one.
      await session.client.call('POST', `${session.path}/window`, { handle: session.main });
      session.current = session.main;
    },
  };
}

async function open(driverBinary, miniBrowser, xvfbBinary) {
  const xvfb = await startXvfb(xvfbBinary);
  let driver;
  try {
    driver = await startDriver(driverBinary, xvfb.display);
    const { sessionId } = await driver.client.call('POST', '/session', {
      capabilities: { alwaysMatch: {
        'webkitgtk:browserOptions': { binary: miniBrowser, args: ['--automation'] },
      } },
    });
    const session = { client: driver.client, path: `/session/${sessionId}` };
    await session.client.call('POST', `${session.path}/timeouts`, { script: 60000 });
    session.main = await session.client.call('GET', `${session.path}/window`);
    session.current = session.main;
    return {
      page: wrap(session, session.main),
      async newPage() {
        const { handle } = await session.client.call('POST', `${session.path}/window/new`,
                                                     { type: 'tab' });
        return wrap(session, handle);
      },
      async close() {
        await session.client.call('DELETE', session.path).catch(() => {});
        await driver.child.killTracked();
        await xvfb.child.killTracked();
      },
    };
  } catch (error) {
    await driver?.child.killTracked();
    await xvfb.child.killTracked();
    throw error;
  }
}
