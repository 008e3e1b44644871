// Real works an author would ship, laid out the launcher's way from the public packages pinned
// in package.json (npm ci --prefix tests/check/works), and broken copies of them:
//   node tests/check/works/build.mjs OUT_DIR
// Each work's page sets its title to "played" once everything it needs has loaded and run,
// "broken" when a part failed; a page whose modules never run keeps "loading".
import { cpSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const packages = join(here, 'node_modules');

export const isInstalled = () => ['preact', 'htm', '@fontsource/inter', 'font-awesome'].every(
    (name) => existsSync(join(packages, name)));

const importMap = (imports) =>
  `<script type="importmap">\n${JSON.stringify({ imports }, null, 2)}\n</script>`;

const kImports = {
  'preact': './assets/vendor/preact/dist/preact.module.js',
  'preact/hooks': './assets/vendor/preact/hooks/dist/hooks.module.js',
  'htm': './assets/vendor/htm/dist/htm.module.js',
};

const page = (map) => `<!doctype html>
<meta charset="utf-8">
<title>loading</title>
<link rel="stylesheet" href="assets/css/app.css">
${map}
<script type="module" src="assets/js/main.js"></script>
<div id="app"></div>
`;

const kMain = `import { h, render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import htm from 'htm';

const html = htm.bind(h);
const isFontLoaded =
    document.fonts.load('16px Inter').then((faces) => faces.length > 0, () => false);

// The verdict comes once the effect has run and the count is rendered.
function Counter() {
  const [count, setCount] = useState(0);
  useEffect(() => setCount(1), []);
  useEffect(() => {
    if (count !== 1) return;
    isFontLoaded.then((isLoaded) => { document.title = isLoaded ? 'played' : 'broken'; });
  }, [count]);
  return html\`<p id="count">\${count}</p>\`;
}

render(html\`<\${Counter} />\`, document.getElementById('app'));
`;

const kStyle = `@import "../vendor/inter/latin-400.css";
body { font-family: Inter, sans-serif; }
`;

// A counter page on preact, hooks and htm through an import map, set in Inter from a trimmed
// copy of its package: the woff2 files only, as browsers that take woff2 never ask for the woff.
function counterWork(root, { imports = kImports, fonts = true } = {}) {
  rmSync(root, { recursive: true, force: true });
  mkdirSync(join(root, 'assets/js'), { recursive: true });
  mkdirSync(join(root, 'assets/css'), { recursive: true });
  writeFileSync(join(root, 'index.html'), page(importMap(imports)));
  writeFileSync(join(root, 'assets/js/main.js'), kMain);
  writeFileSync(join(root, 'assets/css/app.css'), kStyle);
  for (const name of ['preact', 'htm']) {
    cpSync(join(packages, name), join(root, 'assets/vendor', name), { recursive: true });
  }
  const inter = join(root, 'assets/vendor/inter');
  mkdirSync(join(inter, 'files'), { recursive: true });
  cpSync(join(packages, '@fontsource/inter/latin-400.css'), join(inter, 'latin-400.css'));
  if (fonts) {
    const woff2 = 'files/inter-latin-400-normal.woff2';
    cpSync(join(packages, '@fontsource/inter', woff2), join(inter, woff2));
  }
}

const kIconsPage = `<!doctype html>
<meta charset="utf-8">
<title>loading</title>
<link rel="stylesheet" href="assets/vendor/font-awesome/css/font-awesome.css">
<script type="module" src="assets/js/icons.js"></script>
<p><i class="fa fa-gamepad"></i> Play</p>
`;

const kIcons = `const faces = await document.fonts.load('16px FontAwesome').catch(() => []);
document.title = faces.length > 0 ? 'played' : 'broken';
`;

// An icon font's package as its stylesheet lists it (eot, woff2, woff, ttf, svg), with only the
// font files given kept.
function iconsWork(root, kept) {
  rmSync(root, { recursive: true, force: true });
  mkdirSync(join(root, 'assets/js'), { recursive: true });
  writeFileSync(join(root, 'index.html'), kIconsPage);
  writeFileSync(join(root, 'assets/js/icons.js'), kIcons);
  const from = join(packages, 'font-awesome');
  const to = join(root, 'assets/vendor/font-awesome');
  cpSync(join(from, 'css'), join(to, 'css'), { recursive: true });
  mkdirSync(join(to, 'fonts'), { recursive: true });
  for (const extension of kept) {
    const name = `fonts/fontawesome-webfont.${extension}`;
    cpSync(join(from, name), join(to, name));
  }
}

// name -> how it is laid out; the table in works.test.mjs says what each must report and do.
export const works = {
  'counter': (root) => counterWork(root),
  'counter-hooks-unmapped': (root) => {
    const { 'preact/hooks': _, ...imports } = kImports;
    counterWork(root, { imports });
  },
  'counter-address-case': (root) => counterWork(root, {
    imports: { ...kImports, 'htm': './assets/vendor/HTM/dist/htm.module.js' },
  }),
  'counter-without-fonts': (root) => counterWork(root, { fonts: false }),
  'icons': (root) => iconsWork(root, ['woff2', 'woff']),
  'icons-legacy-only': (root) => iconsWork(root, ['eot', 'svg']),
};

export function buildWorks(out) {
  for (const [name, build] of Object.entries(works)) build(join(out, name));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (!process.argv[2]) {
    console.error('usage: node build.mjs OUT_DIR');
    process.exit(2);
  }
  if (!isInstalled()) {
    console.error('the packages are missing: npm ci --prefix tests/check/works');
    process.exit(1);
  }
  buildWorks(process.argv[2]);
}
