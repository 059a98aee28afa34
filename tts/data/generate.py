#!/usr/bin/python3
"""Builds the speech data that the program embeds, from Debian packages only:

  voice_model_config.json      the voice model's configuration and phoneme vocabulary
  us_lexicon.txt, gb_lexicon.txt   English lexicons (CMU dictionary, British word list, espeak-ng)
  pronunciation_data.json.gz   symbol tables, number words and Hindi/French/Spanish lexicons
  pronunciation_model.onnx     the table pronunciation model for words outside those lexicons
  pronunciation_holdout.tsv    words kept out of both, with espeak-ng's reading, for the quality check
  report.txt                   counts and the held-out agreement

The outputs depend only on the inputs, so they are kept in a cache folder keyed by a hash of this
generator, the word lists and the espeak-ng version: a rebuild copies them instead of running
espeak-ng again. Usage: generate.py --out DIR [--cache DIR | --no-cache] [--quick] [--jobs N]
"""

import argparse
import hashlib
import os
import pathlib
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import english  # noqa: E402
import espeak  # noqa: E402
import g2p  # noqa: E402
import voice_config  # noqa: E402

OUTPUTS = ["voice_model_config.json", "us_lexicon.txt", "gb_lexicon.txt", "pronunciation_data.json.gz",
           "pronunciation_model.onnx", "pronunciation_holdout.tsv", "report.txt"]
INPUTS = [english.CMU_PATH, english.BRITISH_PATH, g2p.FRENCH_PATH, g2p.SPANISH_PATH, g2p.HINDI_PATH]


def cache_key(quick):
    import onnx
    h = hashlib.sha256()
    for path in sorted(HERE.glob("*.py")):
        h.update(path.name.encode() + b"\0" + path.read_bytes() + b"\0")
    for path in INPUTS:
        h.update(path.encode() + b"\0" + pathlib.Path(path).read_bytes() + b"\0")
    h.update(espeak.version().encode() + sys.version.encode() + onnx.__version__.encode())
    h.update(b"quick" if quick else b"full")
    return h.hexdigest()[:32]


def generate(folder, quick):
    if quick:
        # A small slice of every word list: the same code paths in seconds, for the determinism check.
        g2p.SPLITS.update({"hi": (5, 60, 60), "fr": (1, 4, 8), "es": (2, 15, 30)})
        for words in g2p.FUNCTION_WORDS.values():
            del words[3:]
    us, gb = english.build_lexicons(limit=3000 if quick else None)
    data, model, holdout, report = g2p.build()
    files = {"voice_model_config.json": voice_config.voice_model_config(), "us_lexicon.txt": us,
             "gb_lexicon.txt": gb, "pronunciation_data.json.gz": data, "pronunciation_model.onnx": model,
             "pronunciation_holdout.tsv": holdout, "report.txt": report.encode("utf-8")}
    for name, content in files.items():
        (folder / name).write_bytes(content)


def copy_if_changed(source, target):
    if target.exists() and target.read_bytes() == source.read_bytes():
        os.utime(target)
        return
    tmp = target.with_name(target.name + ".part")
    shutil.copyfile(source, tmp)
    os.replace(tmp, target)


KEEP_ENTRIES = 4  # other worktrees and build types may want older generator versions


def prune(cache_root):
    """Drops all but the most recently used entries, and building folders a crash left behind."""
    now = time.time()
    entries = []
    for path in cache_root.iterdir():
        if path.name.startswith(".building-"):
            if now - path.stat().st_mtime > 86400:
                shutil.rmtree(path, ignore_errors=True)
        elif path.is_dir():
            entries.append(path)
    entries.sort(key=lambda p: p.stat().st_mtime, reverse=True)
    for path in entries[KEEP_ENTRIES:]:
        shutil.rmtree(path, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--cache")
    parser.add_argument("--no-cache", action="store_true")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--jobs", type=int, help="processes at once (default: one per processor)")
    args = parser.parse_args()
    espeak.WORKERS = args.jobs
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    if args.no_cache:
        with tempfile.TemporaryDirectory(dir=out) as tmp:
            generate(pathlib.Path(tmp), args.quick)
            for name in OUTPUTS:
                copy_if_changed(pathlib.Path(tmp) / name, out / name)
        return

    cache_root = pathlib.Path(args.cache) if args.cache else \
        pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache") / "brindlemoor" / "tts-data"
    entry = cache_root / cache_key(args.quick)
    if not all((entry / name).exists() for name in OUTPUTS):
        cache_root.mkdir(parents=True, exist_ok=True)
        tmp = pathlib.Path(tempfile.mkdtemp(dir=cache_root, prefix=".building-"))
        try:
            generate(tmp, args.quick)
            try:
                os.replace(tmp, entry)  # whole folder at once: a crash never leaves half an entry
            except OSError:
                # Another build filled the entry meanwhile; its outputs are the same bytes.
                if not all((entry / name).exists() for name in OUTPUTS):
                    raise
        finally:
            if tmp.exists():
                shutil.rmtree(tmp)
    os.utime(entry)
    prune(cache_root)
    for name in OUTPUTS:
        copy_if_changed(entry / name, out / name)
    sys.stdout.write((entry / "report.txt").read_text(encoding="utf-8"))


if __name__ == "__main__":
    main()
