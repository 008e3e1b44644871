// Firefox through puppeteer-core over WebDriver BiDi, headless.
import { drivenPage, findProgram } from './harness.mjs';

export const name = 'firefox';

// Firefox logs no console error of its own for a refused fetch.
export const loadFailureMessage = null;

export async function find(given) {
  const binary = findProgram(given, ['firefox-esr', 'firefox']);
  if (!binary) {
    const where = given ? `at ${given}` : 'on PATH';
    return { skip: `no firefox ${where}; scripts/deps.sh test installs firefox-esr` };
  }
  const puppeteer = await import('puppeteer-core').catch(() => null);
  if (!puppeteer) {
    return { skip: 'node_modules/puppeteer-core is missing; scripts/deps.sh test runs npm ci' };
  }
  return { open: () => open(puppeteer.default, binary) };
}

// BiDi reports a response that CORS blocks like any other.
async function watchWire(page, url) {
  const answer = new Promise((resolve) => page.on('response', (response) => {
    if (response.url() === url) {
      resolve({ status: response.status(), origin: response.request().headers().origin ?? null });
    }
  }));
  return { answer };
}

async function open(puppeteer, executablePath) {
  const browser = await puppeteer.launch({
    browser: 'firefox', executablePath, headless: true,
    defaultViewport: { width: 960, height: 720 },
  });
  const wrap = (page) => drivenPage(page, { watchWire });
  return {
    page: wrap((await browser.pages())[0] ?? await browser.newPage()),
    newPage: async () => wrap(await browser.newPage()),
    close: () => browser.close(),
  };
}
