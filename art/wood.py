#!/usr/bin/env python3
"""Draws the four shelf woods (ui/assets/wood-*.webp): procedural grain, no source images.

Each texture tiles sideways (the grain is built from whole periods of the width) and is seeded, so
a run always draws the same pixels. The outputs are committed; rerun only to change a wood:

    python3 art/wood.py && git diff --stat ui/assets

Needs only Python and cwebp (the webp package).
"""
import math
import os
import random
import subprocess
import sys
import tempfile

WIDTH, HEIGHT = 512, 96

# name: (seed, light colour, dark colour, grain strength, knot count)
WOODS = {
    'oak': (11, (196, 148, 96), (142, 96, 56), 0.55, 2),
    'walnut': (23, (122, 82, 56), (70, 44, 30), 0.6, 2),
    'white': (37, (238, 232, 222), (214, 204, 190), 0.35, 0),
    'night': (51, (86, 58, 40), (40, 26, 18), 0.65, 1),
}


def value_noise(rng, cells_x, cells_y):
    """Smooth noise over the texture, periodic across its width."""
    grid = [[rng.random() for _ in range(cells_x)] for _ in range(cells_y + 1)]

    def at(x, y):
        gx = x / WIDTH * cells_x
        gy = y / HEIGHT * cells_y
        x0, y0 = int(gx), int(gy)
        fx, fy = gx - x0, gy - y0
        fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
        x0 %= cells_x
        x1 = (x0 + 1) % cells_x
        y1 = min(y0 + 1, cells_y)
        top = grid[y0][x0] * (1 - fx) + grid[y0][x1] * fx
        bottom = grid[y1][x0] * (1 - fx) + grid[y1][x1] * fx
        return top * (1 - fy) + bottom * fy

    return at


def draw(name, seed, light, dark, strength, knots):
    rng = random.Random(seed)
    warp = value_noise(rng, 8, 3)
    fine = value_noise(rng, 64, 24)
    knot_at = [(rng.uniform(0, WIDTH), rng.uniform(20, HEIGHT - 20), rng.uniform(6, 12)) for _ in range(knots)]
    pixels = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            # Long grain lines along the plank, bent by slow noise and pulled round the knots.
            bend = (warp(x, y) - 0.5) * 18
            for kx, ky, kr in knot_at:
                dx = min(abs(x - kx), WIDTH - abs(x - kx))
                d = math.hypot(dx, y - ky)
                bend += kr * 2.2 * math.exp(-(d / (kr * 2.5)) ** 2) * (1 if y > ky else -1)
            line = 0.5 + 0.5 * math.sin((y + bend) * 0.55 + 2.1 * math.sin(2 * math.pi * x / WIDTH * 3))
            ring = line ** 3
            t = 1 - strength * ring - 0.18 * (fine(x, y) - 0.5)
            for kx, ky, kr in knot_at:
                dx = min(abs(x - kx), WIDTH - abs(x - kx))
                if math.hypot(dx, (y - ky) * 1.6) < kr:
                    t -= 0.35
            t = max(0.0, min(1.0, t))
            pixels += bytes(round(dark[i] + (light[i] - dark[i]) * t) for i in range(3))
    return bytes(pixels)


def main():
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'ui', 'assets')
    for name, (seed, light, dark, strength, knots) in WOODS.items():
        pixels = draw(name, seed, light, dark, strength, knots)
        with tempfile.NamedTemporaryFile(suffix='.ppm', delete=False) as ppm:
            ppm.write(b'P6\n%d %d\n255\n' % (WIDTH, HEIGHT) + pixels)
        target = os.path.join(out_dir, f'wood-{name}.webp')
        try:
            subprocess.run(['cwebp', '-quiet', '-q', '84', '-m', '6', ppm.name, '-o', target], check=True)
        finally:
            os.unlink(ppm.name)
        print(os.path.relpath(target), file=sys.stderr)


if __name__ == '__main__':
    main()
