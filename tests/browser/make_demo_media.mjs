// Rebuilds the demo work's title image and intro video: node make_demo_media.mjs [--video].
// The video needs ffmpeg with libx264; both outputs are committed, so only a change needs this.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { demoRoot } from './fixture.mjs';
import { encodeIco, encodePng } from './media.mjs';

const glyphs = {
  A: ['01110', '10001', '10001', '11111', '10001', '10001', '10001'],
  D: ['11110', '10001', '10001', '10001', '10001', '10001', '11110'],
  E: ['11111', '10000', '10000', '11110', '10000', '10000', '11111'],
  F: ['11111', '10000', '10000', '11110', '10000', '10000', '10000'],
  I: ['01110', '00100', '00100', '00100', '00100', '00100', '01110'],
  L: ['10000', '10000', '10000', '10000', '10000', '10000', '11111'],
  N: ['10001', '11001', '10101', '10011', '10001', '10001', '10001'],
  R: ['11110', '10001', '10001', '11110', '10100', '10010', '10001'],
  T: ['11111', '00100', '00100', '00100', '00100', '00100', '00100'],
  ' ': ['00000', '00000', '00000', '00000', '00000', '00000', '00000'],
};

function titleImage(text, scale, margin) {
  const columns = text.length * 6 - 1;
  const width = columns * scale + 2 * margin;
  const height = 7 * scale + 2 * margin;
  const inked = (col, row) => {
    if (col < 0 || row < 0 || row >= 7 || col >= columns || col % 6 === 5) return false;
    return glyphs[text[Math.floor(col / 6)]][row][col % 6] === '1';
  };
  return encodePng(width, height, (x, y) => {
    const col = Math.floor((x - margin) / scale);
    const row = Math.floor((y - margin) / scale);
    if (x >= margin && y >= margin && inked(col, row)) {
      const t = row / 6;  // amber at the top, coral at the foot
      return [255, Math.round(196 - 80 * t), Math.round(92 - 20 * t), 255];
    }
    if (inked(Math.floor((x - margin - scale) / scale), Math.floor((y - margin - scale) / scale))) {
      return [27, 20, 48, 200];
    }
    return [0, 0, 0, 0];
  });
}

// A lantern's glow: amber fading to clear from the middle of a 32-pixel square.
function iconImage() {
  return encodePng(32, 32, (x, y) => {
    const d = Math.hypot(x - 15.5, y - 15.5) / 15.5;
    if (d >= 1) return [0, 0, 0, 0];
    return [255, Math.round(196 - 70 * d), Math.round(92 - 30 * d), Math.round(255 * (1 - d * d))];
  });
}

function introVideo(path) {
  const font = '/usr/share/fonts/truetype/dejavu/DejaVuSans';
  const text = (words, size, y) => `drawtext=text='${words}':fontfile=${font}-Bold.ttf` +
      `:fontsize=${size}:fontcolor=white@0.9:x=(w-tw)/2:y=${y}:alpha='min(1,t/1.5)'`;
  execFileSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'gradients=s=480x270:c0=0x1b2a4a:c1=0x6a3d9a:c2=0xe07a5f:n=3' +
        ':speed=0.02:d=4:r=24',
    '-f', 'lavfi', '-i', 'sine=frequency=220:duration=4:sample_rate=44100',
    '-vf', `${text('LANTERN DRIFT', 44, '(h-th)/2-10')},${text('press start', 18, 'h/2+40')}`,
    '-af', 'volume=0.15,afade=t=in:d=0.5,afade=t=out:st=3.2:d=0.8',
    '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-crf', '32', '-g', '24',
    '-c:a', 'aac', '-b:a', '48k', '-movflags', '+faststart', path,
  ], { stdio: 'inherit' });
}

writeFileSync(join(demoRoot, 'assets', 'img', 'title.png'), titleImage('LANTERN DRIFT', 4, 12));
writeFileSync(join(demoRoot, 'favicon.ico'), encodeIco(32, 32, iconImage()));
if (process.argv.includes('--video')) introVideo(join(demoRoot, 'assets', 'video', 'intro.mp4'));
