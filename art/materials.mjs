// Draws the five book-material textures (ui/assets/mat-*.webp): grey tiles laid over a spine's
// colour in overlay blending. Procedural and seeded, so the same program gives the same pictures.
//   node art/materials.mjs OUT_DIR   (then scripts/make-materials encodes them)
import fs from 'node:fs';
import path from 'node:path';

const out = process.argv[2] || '.';

// A small seeded generator (mulberry32).
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Tileable value noise: a lattice of `cells` per side, smoothly interpolated, wrapping at the edge.
function valueNoise(size, cells, seed) {
  const r = rng(seed);
  const grid = Array.from({ length: cells * cells }, r);
  const at = (x, y) => grid[((y + cells) % cells) * cells + ((x + cells) % cells)];
  const s = (t) => t * t * (3 - 2 * t);
  const out = new Float32Array(size * size);
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const fx = (x / size) * cells;
      const fy = (y / size) * cells;
      const ix = Math.floor(fx);
      const iy = Math.floor(fy);
      const tx = s(fx - ix);
      const ty = s(fy - iy);
      const top = at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx;
      const bottom = at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx;
      out[y * size + x] = top * (1 - ty) + bottom * ty;
    }
  }
  return out;
}

function fractal(size, seed, octaves) {
  const sum = new Float32Array(size * size);
  let amp = 1;
  let total = 0;
  octaves.forEach((cells, i) => {
    const layer = valueNoise(size, cells, seed + i * 101);
    for (let k = 0; k < sum.length; k += 1) sum[k] += layer[k] * amp;
    total += amp;
    amp *= 0.55;
  });
  for (let k = 0; k < sum.length; k += 1) sum[k] /= total;
  return sum;
}

function writePgm(name, w, h, value) {
  const pixels = Buffer.alloc(w * h);
  for (let y = 0; y < h; y += 1) {
    for (let x = 0; x < w; x += 1) pixels[y * w + x] = Math.max(0, Math.min(255, Math.round(value(x, y) * 255)));
  }
  fs.writeFileSync(path.join(out, `${name}.pgm`), Buffer.concat([Buffer.from(`P5\n${w} ${h}\n255\n`), pixels]));
}

const S = 256;
// Cloth: a plain weave, threads over and under, with a little slub.
{
  const slub = fractal(S, 11, [8, 32]);
  writePgm('mat-cloth', S, S, (x, y) => {
    const period = 4;
    const warp = Math.sin((x / period) * Math.PI) ** 2;
    const weft = Math.sin((y / period) * Math.PI) ** 2;
    const over = (Math.floor(x / period) + Math.floor(y / period)) % 2 === 0;
    const thread = over ? 0.35 + 0.4 * warp : 0.35 + 0.4 * weft;
    return 0.2 + 0.6 * thread + 0.25 * (slub[y * S + x] - 0.5);
  });
}
// Leather: pebbled grain, cells of a jittered lattice with dark creases between them.
{
  const r = rng(23);
  const n = 18;
  const pts = [];
  for (let j = 0; j < n; j += 1) for (let i = 0; i < n; i += 1) pts.push([(i + r()) * (S / n), (j + r()) * (S / n)]);
  const shade = fractal(S, 29, [4, 16]);
  writePgm('mat-leather', S, S, (x, y) => {
    let d1 = Infinity;
    let d2 = Infinity;
    for (const [px, py] of pts) {
      for (const [ox, oy] of [[0, 0], [S, 0], [-S, 0], [0, S], [0, -S]]) {
        const dx = x - px - ox;
        const dy = y - py - oy;
        const d = dx * dx + dy * dy;
        if (d < d1) {
          d2 = d1;
          d1 = d;
        } else if (d < d2) d2 = d;
      }
    }
    const edge = Math.min(1, (Math.sqrt(d2) - Math.sqrt(d1)) / 3);
    return 0.25 + 0.45 * edge + 0.3 * shade[y * S + x];
  });
}
// Paper: fine fibres over a soft cloud.
{
  const cloud = fractal(S, 41, [4, 8]);
  const grain = fractal(S, 43, [64, 128]);
  writePgm('mat-paper', S, S, (x, y) => 0.35 + 0.3 * cloud[y * S + x] + 0.35 * grain[y * S + x]);
}
// Stain: a few soft blotches with darker rims, 140 × 260.
{
  const W = 140;
  const H = 260;
  const r = rng(57);
  const blots = Array.from({ length: 6 }, () => [r() * W, r() * H, 10 + r() * 26]);
  writePgm('mat-stain', W, H, (x, y) => {
    let v = 0.5;
    for (const [bx, by, br] of blots) {
      const d = Math.hypot(x - bx, y - by) / br;
      if (d < 1) v -= 0.12 * (1 - d) + (d > 0.8 ? 0.15 * (d - 0.8) * 5 : 0);
    }
    return v;
  });
}
// Vintage: worn cloth, the weave faded and scuffed.
{
  const wear = fractal(S, 71, [4, 16, 64]);
  writePgm('mat-vintage', S, S, (x, y) => {
    const weave = (Math.sin((x / 3) * Math.PI) ** 2 + Math.sin((y / 3) * Math.PI) ** 2) / 2;
    const w = wear[y * S + x];
    return 0.3 + 0.25 * weave * (1 - w) + 0.45 * w;
  });
}
