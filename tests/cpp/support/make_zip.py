#!/usr/bin/env python3
"""Writes a ZIP archive for the plugin tests: make_zip.py OUT ENTRIES.json.

ENTRIES is a list of entries {"name": str, "data": str, "repeat": int (the data that many times, optional),
"mode": int (Unix mode, optional), "dir": bool}.
Names are written exactly as given (any bytes a test wants, hostile ones included)."""
import json
import sys
import zipfile

out, entries_path = sys.argv[1], sys.argv[2]
with open(entries_path, encoding="utf-8") as f:
    entries = json.load(f)
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for e in entries:
        info = zipfile.ZipInfo(e["name"])
        info.compress_type = zipfile.ZIP_DEFLATED
        if "mode" in e:
            info.create_system = 3
            info.external_attr = (e["mode"] & 0xFFFF) << 16
        z.writestr(info, e.get("data", "").encode("utf-8") * e.get("repeat", 1))
