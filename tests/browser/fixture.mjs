// Lays out a work directory like an exported game: the committed fixture/ files, media made
// here, and files the service must never send.
import { cpSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodeIco, encodePng, wasmAddModule } from './media.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const demoRoot = join(here, '..', '..', 'examples', 'demo');

// Quadrant colours of the probe image, all opaque so the canvas returns them unchanged.
export const probeColours = [
  [220, 40, 40, 255], [40, 180, 90, 255], [40, 90, 220, 255], [240, 200, 40, 255],
];

function probeImage() {
  return encodePng(8, 8, (x, y) => probeColours[(y < 4 ? 0 : 2) + (x < 4 ? 0 : 1)]);
}

export function makeFixtureWork() {
  const root = mkdtempSync(join(tmpdir(), 'vesnaro-browser-'));
  cpSync(join(here, 'fixture'), root, { recursive: true });
  const put = (path, content) => {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), content);
  };
  put('assets/wasm/add.wasm', wasmAddModule());
  put('assets/img/probe.png', probeImage());
  put('favicon.ico', encodeIco(8, 8, probeImage()));
  cpSync(join(demoRoot, 'assets', 'video', 'intro.mp4'), join(root, 'assets/video/intro.mp4'));
  put('secret.txt', 'not for the browser\n');
  put('.git/config', '[core]\n\tbare = false\n');
  return root;
}
