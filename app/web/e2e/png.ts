// Small truecolour PNGs for the fake host's image records, drawn from a pixel function.
import { crc32, deflateSync } from "node:zlib";

function chunk(type: string, data: Buffer): Buffer {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const sum = Buffer.alloc(4);
  sum.writeUInt32BE(crc32(body) >>> 0);
  return Buffer.concat([length, body, sum]);
}

export function png(width: number, height: number, pixel: (x: number, y: number) => [number, number, number]): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0, at = 0; y < height; y += 1) {
    rows[at++] = 0;
    for (let x = 0; x < width; x += 1) {
      const [r, g, b] = pixel(x, y);
      rows[at++] = r;
      rows[at++] = g;
      rows[at++] = b;
    }
  }
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return Buffer.concat([
    signature,
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A screenshot-like picture: a soft sky-to-sand gradient with a grid every 80 px of the full size,
// so a zoomed or panned view shows where it is.
export function gridPicture(width: number, height: number, scale = 1): Buffer {
  const cell = 80 * scale;
  return png(width, height, (x, y) => {
    if (Math.floor(x % cell) < Math.max(1, 2 * scale) || Math.floor(y % cell) < Math.max(1, 2 * scale))
      return [70, 110, 170];
    const t = y / height;
    return [Math.round(200 + 45 * t), Math.round(222 + 10 * t), Math.round(245 - 60 * t)];
  });
}
