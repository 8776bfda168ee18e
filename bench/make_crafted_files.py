#!/usr/bin/env python3
"""Writes the crafted files of bench/crafted_bench.sh into a folder, one
subfolder per file, so that each can be scanned alone:

  table-480k/table.csv   a header of 20 columns of 20,000 characters, then
                         2,000 rows of "1" (the table that once took 3 GB)
  table-40m/table.csv    the same shape at 40 MB
  line-40m/line.txt      40 MB of words on one line, with no sentence end
  epub-300k/book.epub    an EPUB of 300,000 tiny members
  epub-60k/book.epub     an EPUB of 60,000 members (fewer than the member cap,
                         so it is read: every member by its index)
  bomb/bomb.docx         a DOCX whose document unpacks to 1 GiB

Usage: make_crafted_files.py FOLDER
"""
import itertools
import os
import random
import sys
import zipfile

MB = 1_000_000
rng = random.Random(25)
SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "ta", "vo", "shi", "bel", "dor", "fen", "gar"]
WORDS = ["".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4))) for _ in range(5000)]
# Words drawn as in prose: the n-th most common word about 1/n as often as the
# first (Zipf's law).
CUM_WEIGHTS = list(itertools.accumulate(1 / (rank + 1) for rank in range(len(WORDS))))


def words(chars):
    """Pseudo-random words separated by spaces, exactly `chars` characters."""
    out = ""
    while len(out) < chars:
        batch = rng.choices(WORDS, cum_weights=CUM_WEIGHTS, k=chars // 6 + 16)
        out += (" " if out else "") + " ".join(batch)
    return out[:chars].rstrip() + "x" * (chars - len(out[:chars].rstrip()))


def table(path, data_bytes):
    header = ",".join(words(20_000).replace(",", " ") for _ in range(20))
    row = ",".join(["1"] * 20) + "\n"
    with open(path, "w") as f:
        f.write(header + "\n")
        written = 0
        while written + len(row) <= data_bytes:
            f.write(row)
            written += len(row)


def line(path, size):
    with open(path, "w") as f:
        written = 0
        while written < size:
            piece = words(min(1_000_000, size - written - 1))
            f.write(piece + " ")
            written += len(piece) + 1


def epub(path, members, body):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("mimetype", "application/epub+zip")
        for i in range(members - 1):
            z.writestr(f"{i:06d}.htm", body(i))


def bomb(path, unpacked):
    para = "<w:p><w:r><w:t>" + words(200) + "</w:t></w:r></w:p>"
    chunk = para * (1_000_000 // len(para))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        with z.open("word/document.xml", "w", force_zip64=True) as m:
            m.write(b"<w:document><w:body>")
            written = 0
            data = chunk.encode()
            while written < unpacked:
                m.write(data)
                written += len(data)
            m.write(b"</w:body></w:document>")


def main():
    root = sys.argv[1]

    def place(name, file):
        os.makedirs(os.path.join(root, name), exist_ok=True)
        return os.path.join(root, name, file)

    table(place("table-480k", "table.csv"), 2_000 * 40)
    table(place("table-40m", "table.csv"), 40 * MB - 400_021)
    line(place("line-40m", "line.txt"), 40 * MB)
    epub(place("epub-300k", "book.epub"), 300_000, lambda i: "<p>w</p>")
    epub(place("epub-60k", "book.epub"), 60_000,
         lambda i: f"<p>{WORDS[i % 5000]} {WORDS[(i * 7) % 5000]}</p>")
    bomb(place("bomb", "bomb.docx"), 1 << 30)


if __name__ == "__main__":
    main()
