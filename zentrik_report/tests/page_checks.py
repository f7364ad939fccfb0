# Checks of a report page as a browser sees it, for the browser test. Reads one JSON request on
# standard input and prints one JSON answer.
#   {"mode": "png", "path": ...}: the screenshot's size, its number of distinct colours and the
#     share of pixels that differ from the most common colour.
#   {"mode": "dom", "dom": ..., "hrefs": [...]}: every element name, every problem found (script,
#     img, iframe, link, object or embed elements, on* and src attributes, url( or @import in a
#     style, an href outside the allowed ones) and the page's text.
import html.parser
import json
import struct
import sys
import zlib


def png_pixels(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, width, height, depth, ctype = 8, b"", 0, 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if depth != 8 or ctype not in (2, 6):
        raise ValueError("unexpected PNG format %d/%d" % (depth, ctype))
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        f = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def png_check(path):
    width, height, bpp, rows = png_pixels(path)
    counts = {}
    for row in rows:
        for x in range(0, len(row), bpp):
            px = row[x:x + 3]
            counts[px] = counts.get(px, 0) + 1
    most = max(counts.values())
    total = width * height
    return {"width": width, "height": height, "colours": len(counts), "ink": (total - most) / total}


class Dom(html.parser.HTMLParser):
    BANNED = {"script", "img", "iframe", "link", "object", "embed", "frame", "video", "audio", "source"}

    def __init__(self, hrefs):
        super().__init__(convert_charrefs=True)
        self.hrefs, self.tags, self.problems, self.text, self.in_style = hrefs, set(), [], [], False

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        if tag in self.BANNED:
            self.problems.append("element " + tag)
        self.in_style = tag == "style"
        for name, value in attrs:
            value = value or ""
            if name.startswith("on"):
                self.problems.append("attribute %s on %s" % (name, tag))
            if name in ("src", "srcset", "background", "action", "formaction"):
                self.problems.append("attribute %s on %s" % (name, tag))
            if name == "style" and ("url(" in value or "@import" in value):
                self.problems.append("fetch in the style of " + tag)
            if name == "href" and value not in self.hrefs and not any(
                    value.startswith(h) for h in self.hrefs if h.endswith("/")):
                self.problems.append("href " + value)

    def handle_endtag(self, tag):
        self.in_style = False

    def handle_data(self, data):
        if self.in_style:
            if "url(" in data or "@import" in data:
                self.problems.append("fetch in a style sheet")
        else:
            self.text.append(data)


request = json.load(sys.stdin)
if request["mode"] == "png":
    print(json.dumps(png_check(request["path"])))
else:
    dom = Dom(request["hrefs"])
    dom.feed(request["dom"])
    print(json.dumps({"tags": sorted(dom.tags), "problems": dom.problems, "text": "".join(dom.text)}))
