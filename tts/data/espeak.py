"""Batch phonemization with the espeak-ng command-line program."""

import re
import subprocess
from concurrent.futures import ThreadPoolExecutor
import os

CHUNK = 2000
# espeak-ng marks a switch to another language's rules with "(xx)": such readings are not ours.
LANGUAGE_SWITCH = re.compile(r"\([a-z-]+\)")


def version():
    out = subprocess.run(["espeak-ng", "--version"], check=True, capture_output=True, text=True).stdout
    return out.strip()


def _run(voice, lines):
    # One utterance per line: the period ends the clause, so no liaison or linking crosses lines.
    text = "".join(line + ".\n" for line in lines)
    out = subprocess.run(["espeak-ng", "-v", voice, "-q", "--ipa", "-b", "1"], input=text.encode("utf-8"),
                         check=True, capture_output=True).stdout.decode("utf-8")
    return out.split("\n")[:-1] if out.endswith("\n") else out.split("\n")


def _chunk(voice, lines):
    result = _run(voice, lines)
    if len(result) == len(lines):
        return result
    # A line that espeak-ng split or swallowed: fall back to one call per line for this chunk.
    single = []
    for line in lines:
        out = _run(voice, [line])
        single.append(" ".join(part.strip() for part in out))
    return single


# How many espeak-ng processes and aligning processes run at once; None: one per processor.
WORKERS = None


def phonemize(voice, lines):
    """Returns espeak-ng's IPA for every line, in order; None where the reading switched language."""
    lines = list(lines)
    workers = WORKERS or os.cpu_count() or 4
    # Small batches keep every core busy; each espeak-ng start costs a dictionary load.
    size = max(100, min(CHUNK, -(-len(lines) // (2 * workers))))
    chunks = [lines[i:i + size] for i in range(0, len(lines), size)]
    with ThreadPoolExecutor(max_workers=workers) as pool:
        parts = list(pool.map(lambda c: _chunk(voice, c), chunks))
    result = []
    for part in parts:
        for ipa in part:
            ipa = ipa.strip()
            result.append(None if LANGUAGE_SWITCH.search(ipa) or not ipa else ipa)
    return result


def rewrite(ipa, table, allowed):
    """Replaces espeak-ng's symbols by ours (longest match first) and drops what `allowed` lacks."""
    keys = sorted(table, key=len, reverse=True)
    out, i = [], 0
    while i < len(ipa):
        for k in keys:
            if ipa.startswith(k, i):
                out.append(table[k])
                i += len(k)
                break
        else:
            out.append(ipa[i])
            i += 1
    return "".join(c for c in "".join(out) if c in allowed)
