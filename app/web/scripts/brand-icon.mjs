// Draws the brand mark once (a white clipboard on a blue rounded square, 512 × 512 RGBA) and
// writes it to the path given on the command line. The PNG is committed; rerun only to redraw it.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const size = 512;

function roundedBox(x, y, left, top, right, bottom, radius) {
  // Signed distance to a rounded rectangle, negative inside.
  const cx = Math.max(left + radius - x, 0, x - (right - radius));
  const cy = Math.max(top + radius - y, 0, y - (bottom - radius));
  const outside = Math.hypot(cx, cy) - radius;
  if (cx > 0 || cy > 0) return outside;
  return Math.max(left - x, x - right, top - y, y - bottom);
}

const cover = (distance) => Math.min(1, Math.max(0, 0.5 - distance));

const pixels = Buffer.alloc(size * size * 4);
for (let y = 0; y < size; y++) {
  for (let x = 0; x < size; x++) {
    const px = x + 0.5,
      py = y + 0.5;
    const tile = cover(roundedBox(px, py, 32, 32, 480, 480, 104));
    const board = roundedBox(px, py, 150, 118, 362, 410, 34);
    const ring = cover(Math.abs(board) - 14);
    const clip = cover(roundedBox(px, py, 202, 92, 310, 150, 20));
    const lines = [214, 264, 314].reduce(
      (a, top) => Math.max(a, cover(roundedBox(px, py, 196, top, top === 314 ? 272 : 316, top + 22, 11))),
      0,
    );
    const white = Math.max(ring, clip, lines);
    const t = py / size;
    const blue = [Math.round(58 - 20 * t), Math.round(148 - 24 * t), Math.round(248 - 12 * t)];
    const i = (y * size + x) * 4;
    for (let c = 0; c < 3; c++) pixels[i + c] = Math.round(blue[c] * (1 - white) + 255 * white);
    pixels[i + 3] = Math.round(255 * tile);
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
};

const header = Buffer.alloc(13);
header.writeUInt32BE(size, 0);
header.writeUInt32BE(size, 4);
header.set([8, 6, 0, 0, 0], 8);
const rows = Buffer.alloc(size * (size * 4 + 1));
for (let y = 0; y < size; y++) pixels.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);

const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", header),
  chunk("IDAT", deflateSync(rows, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);
const out = process.argv[2];
if (!out) {
  console.error("usage: node scripts/brand-icon.mjs OUTPUT.png");
  process.exit(2);
}
writeFileSync(out, png);
console.log(`${out}: ${png.length} bytes`);
