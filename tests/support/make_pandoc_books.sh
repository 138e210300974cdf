#!/bin/sh
# Writes the books the metadata readers are tested on, made by pandoc from one small Markdown text:
# book-epub2.epub, book-epub3.epub and book.fb2, each with the given cover image, and book-cyrillic.fb2, a
# FictionBook whose title and author are written in Cyrillic.
# usage: make_pandoc_books.sh OUT_DIR COVER_IMAGE
set -eu
out=$1
cover=$2
cat > "$out/book.md" <<'TEXT'
---
title: The Quiet Harbour
author: Ada Lovelace
lang: en
---

# Chapter One

It was a calm *morning* at the harbour, and the boats lay still.

# Chapter Two

By noon the wind had turned.
TEXT
cd "$out"
pandoc book.md -t epub2 --epub-cover-image="$cover" -o book-epub2.epub
pandoc book.md -t epub3 --epub-cover-image="$cover" -o book-epub3.epub
pandoc book.md -t fb2 --metadata cover-image="$cover" -o book.fb2
cat > cyrillic.md <<'TEXT'
---
title: Тихая гавань
author: Анна Каренина
---

Утро было тихим.
TEXT
pandoc cyrillic.md -t fb2 -o book-cyrillic.fb2
