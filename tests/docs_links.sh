#!/usr/bin/env bash
# Every relative link of the project's documents resolves: the file (or folder) exists, and a #anchor names a
# heading of its target as GitHub renders it. Links inside code (fenced blocks, `spans`) are not links.
#   tests/docs_links.sh [SOURCE_DIR] [FILE...]     (FILEs relative to SOURCE_DIR; default: README.md, docs/*.md,
#                                                   bench/README.md, tests/load/README.md)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
shift || true
exec python3 - "$root" "$@" <<'EOF'
import glob, os, re, sys

root = sys.argv[1]
files = sys.argv[2:] or (["README.md"] + sorted(os.path.relpath(f, root) for f in glob.glob(os.path.join(root, "docs", "*.md")))
                         + ["bench/README.md", "tests/load/README.md"])

def prose_lines(text):
    """The lines outside fenced code blocks, with inline code spans blanked."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        mark = re.match(r"^\s*(`{3,}|~{3,})", line)
        if mark:
            if fence is None:
                fence = mark.group(1)[0] * len(mark.group(1))
            elif mark.group(1).startswith(fence):
                fence = None
            continue
        if fence is None:
            yield number, line

def strip_code(line):
    return re.sub(r"(`+)(.+?)\1", lambda m: " " * len(m.group(0)), line)

def slug(heading):
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link in a heading keeps its text
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")

anchors_of = {}
def anchors(path):
    if path not in anchors_of:
        seen, found = {}, set()
        with open(path, encoding="utf-8") as f:
            for _, line in prose_lines(f.read()):
                m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
                if not m:
                    continue
                base = slug(m.group(1))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else f"{base}-{n}")
        anchors_of[path] = found
    return anchors_of[path]

link = re.compile(r"!?\[(?:[^\]\[]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
broken, checked = [], 0
for name in files:
    path = os.path.join(root, name)
    if not os.path.isfile(path):
        broken.append(f"{name}: no such document")
        continue
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for number, line in prose_lines(text):
        for m in link.finditer(strip_code(line)):
            target = m.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):  # https:, mailto: and the like
                continue
            checked += 1
            file_part, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(where):
                broken.append(f"{name}:{number}: {target}: {os.path.relpath(where, root)} does not exist")
                continue
            if anchor and where.endswith(".md") and anchor not in anchors(where):
                broken.append(f"{name}:{number}: {target}: no heading #{anchor} in {os.path.relpath(where, root)}")

for line in broken:
    print(line)
print(f"docs_links: {checked} relative links in {len(files)} documents, {len(broken)} broken")
sys.exit(1 if broken else 0)
EOF
