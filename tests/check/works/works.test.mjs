// The check over real works built from public packages (build.mjs), and their broken copies:
// what it must report for each, and, with an engine, whether each plays in that browser under
// the launcher, so that "plays" and "breaks" are observed rather than assumed.
//   node works.test.mjs --check <vesnaro-check> [--engine chromium|webkit|firefox --launcher <bin>]
// Exits 77 (skipped) when the packages are not installed: npm ci --prefix tests/check/works.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { buildWorks, isInstalled, works } from './build.mjs';

const { values: options } = parseArgs({
  options: { check: { type: 'string' }, engine: { type: 'string' }, launcher: { type: 'string' } },
});

// A trimmed font package: the woff alternative after the served woff2 is only a warning.
const kWoffWarning =
    'warning: assets/vendor/inter/latin-400.css:7: ./files/inter-latin-400-normal.woff: missing ' +
    '(assets/vendor/inter/files/inter-latin-400-normal.woff); an alternative in its list is ' +
    'served, but a browser or screen that picks it gets a 404';

// The icon font's stylesheet lists five formats; only woff2 and woff ship with "icons".
const kIconsCss =
    'assets/vendor/font-awesome/css/font-awesome.css:10: ../fonts/fontawesome-webfont';
const kIconsFonts = 'assets/vendor/font-awesome/fonts/fontawesome-webfont';
const kServedBeside = 'an alternative in its list is served, but';
const kLegacyOnly =
    'its list serves only formats no current browser reads (embedded-opentype, svg)';

// For each work: its exit status, its error lines, the warnings it must hold, and whether it
// plays in a browser.
const kExpected = {
  'counter': { status: 0, errors: [], warnings: [kWoffWarning], plays: true },
  'counter-hooks-unmapped': {
    status: 1,
    errors: ['error: assets/js/main.js:2: preact/hooks: bare module specifier that no import map ' +
             'of the page resolves'],
    warnings: [kWoffWarning],
    plays: false,
  },
  'counter-address-case': {
    status: 1,
    errors: ['error: assets/js/main.js:3: htm: differs in case from ' +
             'assets/vendor/htm/dist/htm.module.js'],
    warnings: [kWoffWarning],
    plays: false,
  },
  'counter-without-fonts': {
    status: 1,
    errors: [
      'error: assets/vendor/inter/latin-400.css:7: ./files/inter-latin-400-normal.woff2: missing ' +
          '(assets/vendor/inter/files/inter-latin-400-normal.woff2)',
      'error: assets/vendor/inter/latin-400.css:7: ./files/inter-latin-400-normal.woff: missing ' +
          '(assets/vendor/inter/files/inter-latin-400-normal.woff)',
    ],
    warnings: [],
    plays: false,
  },
  'icons': {
    status: 0,
    errors: [],
    warnings: [
      `warning: ${kIconsCss}.eot?#iefix&v=4.7.0: missing (${kIconsFonts}.eot); ${kServedBeside} ` +
          'only Internet Explorer asks for embedded-opentype',
      `warning: ${kIconsCss}.ttf?v=4.7.0: missing (${kIconsFonts}.ttf); ${kServedBeside} a ` +
          'browser or screen that picks it gets a 404',
      `warning: ${kIconsCss}.svg?v=4.7.0#fontawesomeregular: missing (${kIconsFonts}.svg); ` +
          `${kServedBeside} only old Safari asks for svg fonts`,
    ],
    plays: true,
  },
  'icons-legacy-only': {
    status: 1,
    errors: ['woff2', 'woff', 'ttf'].map((extension) =>
      `error: ${kIconsCss}.${extension}?v=4.7.0: missing (${kIconsFonts}.${extension}); ` +
          kLegacyOnly),
    warnings: [],
    plays: false,
  },
};

// A report fits a screen: the library modules the page never loads are a few summary lines.
const kMaxLines = 12;

function checkReport(root) {
  const run = spawnSync(options.check, [root], { encoding: 'utf8', timeout: 30000 });
  const lines = run.stdout.split('\n').filter(Boolean);
  return { status: run.status, lines, stderr: run.stderr };
}

function judgeReport(name, report) {
  const expected = kExpected[name];
  assert.equal(report.stderr, '', name);
  assert.equal(report.status, expected.status, `${name}:\n${report.lines.join('\n')}`);
  assert.deepEqual(report.lines.filter((line) => line.startsWith('error: ')), expected.errors,
                   name);
  for (const warning of expected.warnings) assert.ok(report.lines.includes(warning), name);
  // Every specifier the page's map resolves is judged where it leads: none is named as bare.
  const mappedBare = report.lines.filter(
      (line) => line.startsWith('warning: assets/js/') || line.startsWith('warning: index.html'));
  assert.deepEqual(mappedBare, [], name);
  assert.ok(report.lines.length <= kMaxLines, `${name}: ${report.lines.length} lines`);
}

// The page's own verdict: "played", "broken", or still "loading" when its modules never ran.
async function playsIn(found, root) {
  const { startLauncher, killLauncher, withLimit, pause } =
      await import('../../browser/harness.mjs');
  const run = startLauncher(options.launcher, root);
  const browser = await found.open();
  try {
    const url = await withLimit(run.url, 20000, 'no ready line');
    await browser.page.goto(url);
    let title = 'loading';
    for (let waited = 0; title === 'loading' && waited < 8000; waited += 100) {
      await pause(100);
      title = await browser.page.evaluate(() => document.title);
    }
    return title;
  } finally {
    await browser.close();
    await killLauncher(run);
  }
}

if (!options.check) {
  console.error('usage: node works.test.mjs --check <vesnaro-check> [--engine E --launcher L]');
  process.exit(2);
}
if (!isInstalled()) {
  console.log('SKIPPED: the works\' packages are missing; npm ci --prefix tests/check/works');
  process.exit(77);
}
let found = null;
if (options.engine) {
  const engine = await import(`../../browser/engine-${options.engine}.mjs`);
  found = await engine.find();
  if (found.skip) {
    console.log(`SKIPPED: ${found.skip}`);
    process.exit(77);
  }
}
const out = mkdtempSync(join(tmpdir(), 'vesnaro-works-'));
let failures = 0;
try {
  buildWorks(out);
  for (const name of Object.keys(works)) {
    const root = join(out, name);
    try {
      judgeReport(name, checkReport(root));
      if (found) {
        const title = await playsIn(found, root);
        assert.equal(title === 'played', kExpected[name].plays,
                     `${name} in ${options.engine}: ${title}`);
        console.log(`ok ${name}: ${title} in ${options.engine}`);
      } else {
        console.log(`ok ${name}`);
      }
    } catch (error) {
      ++failures;
      console.log(`not ok ${name}\n${error.message.replace(/^/gm, '#   ')}`);
    }
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
process.exit(failures === 0 ? 0 : 1);
