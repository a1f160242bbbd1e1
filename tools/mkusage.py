#!/usr/bin/python3
"""Pack the applet usage texts into one bzip2 stream.

Input: the usage text file. Lines starting with "#" before the first
section are comments. Each section starts with a line "=== NAME" and holds
that applet's text (everything printed after "Usage: NAME "); trailing
blank lines of a section are dropped. A section whose body is the single
word @NOHELP@ stands for "no help available" (stored as one backspace).
Sections must appear in applet-table order, one per applet.

Output: a C++ source defining vx_packed_usage (the stream plus one zero
byte), vx_packed_usage_size and vx_unpacked_usage_size.
"""
import bz2
import sys


def parse(path):
    sections = []
    current = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("=== "):
                current = [line[4:].strip(), []]
                sections.append(current)
            elif current is None:
                if line.strip() and not line.startswith("#"):
                    sys.exit("%s: text before the first section" % path)
            else:
                current[1].append(line)
    texts = []
    for name, lines in sections:
        while lines and not lines[-1].strip():
            lines.pop()
        body = "\n".join(lines)
        if body == "@NOHELP@":
            body = "\b"
        texts.append((name, body))
    return texts


def main():
    src, out = sys.argv[1], sys.argv[2]
    texts = parse(src)
    names = [n for n, _ in texts]
    if names != sorted(names, key=lambda s: s.encode()) or len(set(names)) != len(names):
        sys.exit("%s: sections must be in strictly sorted applet order" % src)
    if len(names) != 44:
        sys.exit("%s: %d sections, expected 44" % (src, len(names)))
    blob = b"".join(t.encode("utf-8") + b"\0" for _, t in texts) + b"\0"
    packed = bz2.compress(blob, 9) + b"\0"
    with open(out, "w") as f:
        f.write("// Generated from the usage text file; do not edit.\n")
        f.write("// Applets, in table order: %s\n" % " ".join(names))
        f.write("extern const unsigned char vx_packed_usage[];\n")
        f.write("extern const unsigned vx_packed_usage_size;\n")
        f.write("extern const unsigned vx_unpacked_usage_size;\n")
        f.write("const unsigned char vx_packed_usage[%d] = {\n" % len(packed))
        for i in range(0, len(packed), 16):
            f.write("    " + ", ".join("0x%02x" % b for b in packed[i:i + 16]) + ",\n")
        f.write("};\n")
        f.write("const unsigned vx_packed_usage_size = %d;\n" % len(packed))
        f.write("const unsigned vx_unpacked_usage_size = %d;\n" % len(blob))


if __name__ == "__main__":
    main()
