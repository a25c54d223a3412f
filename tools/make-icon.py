#!/usr/bin/env python3
"""Draws the program icon, res/tbq.ico: a rounded dark tile with four coloured
buttons in a diamond, at 16, 32 and 48 pixels, 32-bit with alpha.

  python3 tools/make-icon.py res/tbq.ico
"""
import struct
import sys

SIZES = (16, 32, 48)
SS = 4  # supersampling per axis

BG_TOP = (74, 60, 150)
BG_BOTTOM = (34, 26, 82)
BUTTONS = (  # centre (fraction of the size), colour
    ((0.50, 0.27), (60, 190, 80)),    # top: green
    ((0.27, 0.50), (60, 120, 230)),   # left: blue
    ((0.73, 0.50), (225, 50, 60)),    # right: red
    ((0.50, 0.73), (245, 200, 40)),   # bottom: yellow
)


def inside_rounded(x, y, n, r):
    cx = min(max(x, r), n - r)
    cy = min(max(y, r), n - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixel(size, px, py):
    """Colour and coverage of one pixel, averaged over SS x SS samples."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if not inside_rounded(x, y, size, size * 0.22):
                continue
            t = y / size
            col = [BG_TOP[i] * (1 - t) + BG_BOTTOM[i] * t for i in range(3)]
            for (fx, fy), c in BUTTONS:
                dx = x - fx * size
                dy = y - fy * size
                rad = size * 0.15
                d2 = dx * dx + dy * dy
                if d2 <= rad * rad:
                    # a little highlight towards the top left
                    hl = max(0.0, 1.0 - ((dx + rad * 0.35) ** 2 + (dy + rad * 0.35) ** 2) / (rad * rad * 0.5))
                    col = [min(255.0, c[i] + 70 * hl) for i in range(3)]
            for i in range(3):
                acc[i] += col[i]
            acc[3] += 1
    if acc[3] == 0:
        return (0, 0, 0, 0)
    return tuple(int(acc[i] / acc[3] + 0.5) for i in range(3)) + (int(255 * acc[3] / (SS * SS) + 0.5),)


def dib(size):
    """A BITMAPINFOHEADER image with the colour rows bottom-up and an AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for py in range(size - 1, -1, -1):
        row = bytearray()
        for px in range(size):
            r, g, b, a = pixel(size, px, py)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # all opaque; alpha decides
    return header + b"".join(rows) + mask


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "res/tbq.ico"
    images = [dib(s) for s in SIZES]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(SIZES, images):
        data += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    data += b"".join(images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
