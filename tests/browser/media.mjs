// Small real media made byte by byte: a PNG encoder and a WebAssembly module exporting add.
import { deflateSync } from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const typed = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(typed));
  return Buffer.concat([length, typed, crc]);
}

// rgbaAt(x, y) -> [r, g, b, a]; 8-bit RGBA, no interlace, filter 0 on every row.
export function encodePng(width, height, rgbaAt) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc(height * (1 + width * 4));
  for (let y = 0; y < height; y++) {
    const row = y * (1 + width * 4);
    for (let x = 0; x < width; x++) rows.set(rgbaAt(x, y), row + 1 + x * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(rows)),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// An icon file holding one PNG image, as browsers ask for at /favicon.ico.
export function encodeIco(width, height, png) {
  const header = Buffer.alloc(22);
  header.writeUInt16LE(1, 2);  // type: icon
  header.writeUInt16LE(1, 4);  // one image
  header.writeUInt8(width % 256, 6);
  header.writeUInt8(height % 256, 7);
  header.writeUInt16LE(1, 10);  // colour planes
  header.writeUInt16LE(32, 12);  // bits per pixel
  header.writeUInt32LE(png.length, 14);
  header.writeUInt32LE(header.length, 18);
  return Buffer.concat([header, png]);
}

function wasmSection(id, payload) {
  if (payload.length > 127) throw new Error('section too long for a one-byte size');
  return [id, payload.length, ...payload];
}

// (module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add))
export function wasmAddModule() {
  const i32 = 0x7f;
  const body = [0x00, 0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b];  // no locals; get 0, get 1, add, end
  return Buffer.from([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
    ...wasmSection(1, [1, 0x60, 2, i32, i32, 1, i32]),
    ...wasmSection(3, [1, 0]),
    ...wasmSection(7, [1, 3, ...Buffer.from('add'), 0x00, 0]),
    ...wasmSection(10, [1, body.length, ...body]),
  ]);
}
