"""Pronunciation data (symbol tables, number words, lexicons) and the table pronunciation model for
Hindi, French and Spanish, all phonemized by espeak-ng from Debian word lists."""

import collections
import gzip
import hashlib
import json
import math
import multiprocessing
import re
import unicodedata

import espeak
import voice_config

FRENCH_PATH = "/usr/share/dict/french"
SPANISH_PATH = "/usr/share/dict/spanish"
HINDI_PATH = "/usr/share/hunspell/hi_IN.dic"

OUTPUT_SYMBOLS = ["<blank>"] + list(
    "ˈaːesintoˌɾkləmpj\u0303dʁɛɪbʌuɔʰɡðʋɑfβθzʃʊrhyʈwvɟɹcxʒɣɖɳŋʧAʂIʎœ.æɲɒQWøʤʝOɜ TᵊɐYqᵻ,)(χ:\"ʦ—ɭ1-!;”?ɫ“çɯʑ¡ɕ…ʉɬ»ʲʍ¿«\u0329ɻ")
assert len(OUTPUT_SYMBOLS) == 109

LANGUAGES = {"hi": "hi", "fr": "fr-fr", "es": "es"}
PAD_ID = 904  # beyond the input table: the edge of the sequence


def input_symbols():
    """The model's input table: tokens, then single characters, then "<unk>" (904 entries)."""
    head = ["<pad>", "<s1>", "<s2>", "<hi>", "<fr>", "<es>", "<en-us>", "<en-gb>"]
    chars = ["\u200c", "\u200d", "\u00ad", "\u2060", " ", "!", "\"", "#"]
    chars += [c for c in map(chr, range(0x24, 0x7F)) if not c.isupper()]
    chars += [c for c in map(chr, range(0xA1, 0x250)) if c.islower() or unicodedata.category(c)[0] in "PSN"]
    chars += [c for c in map(chr, range(0x900, 0x980)) if unicodedata.category(c) != "Cn"]
    chars += list("‐–—‘’‚“”„…′″€₹⅓⅔⅛⅜⅝⅞→←•ℂℍℕℙℚℝℤ")
    chars += [c for c in map(chr, range(0x1E00, 0x1F00)) if c.islower()]
    chars += list(map(chr, range(0x300, 0x370))) + list(map(chr, range(0xA8E0, 0xA900)))
    chars += list(map(chr, range(0x1CD0, 0x1D00))) + list(map(chr, range(0x2010, 0x205F)))
    chars += list(map(chr, range(0x2070, 0x20C1))) + list(map(chr, range(0x3B1, 0x3CA)))
    chars += list("≤≥±×≠≈∞√∑∏∫∂∆∇∈∉∩∪⊂⊃∧∨¬∀∃")
    chars += list(map(chr, range(0x250, 0x2B0))) + list(map(chr, range(0x2B0, 0x300)))
    seen, unique = set(), []
    for c in chars:
        if c not in seen and unicodedata.category(c) != "Cn":
            seen.add(c)
            unique.append(c)
    table = head + unique[:895] + ["<unk>"]
    assert len(table) == 904 and table[15] == "#", (len(table), table[15])
    return table


# espeak-ng IPA -> the voice alphabet, per language; longest keys first.
IPA = {
    "all": {"tʃ": "ʧ", "dʒ": "ʤ", "g": "ɡ", "ɦ": "h", "-": "", " ": ""},
    "es": {"eɪ": "A", "aɪ": "I", "oɪ": "Y", "ɔɪ": "Y", "aʊ": "W", "ʎ": "ʝ"},
    "fr": {},
    "hi": {},
}
# Symbols that the model's output table lacks, and the nearest one it has.
MODEL_NEAREST = {"ɥ": "y", "ɽ": "ɾ", "ɦ": "h"}


def to_voice(ipa, lang, allowed):
    return espeak.rewrite(ipa, dict(IPA["all"], **IPA[lang]), allowed)


def to_model(phonemes):
    out = set(OUTPUT_SYMBOLS)
    return [MODEL_NEAREST.get(c, c) for c in phonemes if MODEL_NEAREST.get(c, c) in out]


def bucket(word):
    return int.from_bytes(hashlib.sha256(word.encode("utf-8")).digest()[:4], "big") % 1000


def read_words(lang):
    if lang == "hi":
        with open(HINDI_PATH, encoding="utf-8") as f:
            lines = [line.split("/")[0].strip() for line in f][1:]
        return sorted({w for w in lines if w and all(0x900 <= ord(c) < 0x980 or c in "\u200c\u200d" for c in w)})
    path = FRENCH_PATH if lang == "fr" else SPANISH_PATH
    letters = "a-zàâäçéèêëîïôöûùüÿœæ" if lang == "fr" else "a-záéíóúüñ"
    pattern = re.compile(f"^[{letters}][{letters}'-]*$")
    with open(path, encoding="utf-8") as f:
        return sorted({unicodedata.normalize("NFC", line.strip()) for line in f
                       if pattern.match(unicodedata.normalize("NFC", line.strip()))})


# Which words go where, by a hash of the word: held out for the quality check, in the lexicon,
# or only for learning the model. Held-out words are in neither of the others.
SPLITS = {"hi": (25, 1000, 1000), "fr": (3, 70, 250), "es": (8, 300, 1000)}

# Words whose reading changes with their neighbours: liaison, elision and stress in running speech.
FUNCTION_WORDS = {
    "fr": ["les", "des", "ces", "mes", "tes", "ses", "nos", "vos", "leurs", "un", "mon", "ton", "son",
           "en", "on", "nous", "vous", "ils", "elles", "est", "très", "plus", "dans", "sans", "chez",
           "aux", "deux", "trois", "petit", "grand", "tout", "quand", "dont", "ont", "sont", "bien"],
    "es": ["de", "del", "da", "dos", "donde", "bien", "buen", "gran", "va", "ve", "vez", "ya", "la",
           "el", "los", "las", "en", "con", "que", "se", "por", "y", "un", "una", "su", "me", "te"],
    "hi": ["का", "की", "के", "को", "में", "से", "है", "हैं", "और", "ने", "पर", "भी", "तो", "ही", "यह", "वह"],
}


def number_words(lang, voice, allowed):
    keys = [str(n) for n in range(100)] + [str(n) for n in range(100, 1000, 100)]
    texts = list(keys)
    scales = {
        "hi": {"thousand": "हज़ार", "lakh": "लाख", "crore": "करोड़"},
        "fr": {"thousand": "mille", "million": "million", "millions": "millions", "milliard": "milliard",
               "milliards": "milliards"},
        "es": {"thousand": "mil", "millón": "un millón", "millones": "millones", "100+": "ciento", "un": "un"},
    }[lang]
    keys += list(scales)
    texts += list(scales.values())
    readings = espeak.phonemize(voice, texts)
    return {k: to_voice(r or "", lang, allowed) for k, r in zip(keys, readings)}


def context_entries(lang, voice, words, lexicon, allowed):
    """Finds the readings of the function words between neighbours. The commonest reading becomes the
    word entry; each other one becomes a context entry keyed by word, previous and next symbol."""
    alphabet = sorted({w[0] for w in words} | {w[-1] for w in words})
    by_last, by_first = {}, {}
    for w in sorted(words, key=lambda w: (len(w), w)):
        if len(w) >= 3 and lexicon.get(w):
            by_last.setdefault(w[-1], w)
            by_first.setdefault(w[0], w)
    prevs = ["#"] + [c for c in alphabet if c in by_last]
    nexts = ["#"] + [c for c in alphabet if c in by_first]
    cases, lines = [], []
    for w in FUNCTION_WORDS[lang]:
        for p in prevs:
            for n in nexts:
                parts = ([by_last[p]] if p != "#" else []) + [w] + ([by_first[n]] if n != "#" else [])
                cases.append((w, p, n, len(parts), 1 if p != "#" else 0))
                lines.append(" ".join(parts))
    readings = espeak.phonemize(voice, lines)
    found = collections.defaultdict(dict)
    for (w, p, n, count, middle), ipa in zip(cases, readings):
        if not ipa:
            continue
        tokens = ipa.split()
        if len(tokens) == count:
            found[w][(p, n)] = to_voice(tokens[middle], lang, allowed)
    words_out, contexts = {}, {}
    for w, readings_of in found.items():
        common = collections.Counter(readings_of.values()).most_common()
        best = min(common, key=lambda rc: (-rc[1], rc[0]))[0]
        words_out[w] = best
        for (p, n), reading in sorted(readings_of.items()):
            if reading != best and reading:
                contexts[f"{w}\t{p}\t{n}"] = reading
    return words_out, contexts


# ---- the pronunciation model: aligned letter chunks looked up by context ----

MAX_CHUNK = 3
# A letter's context: two letters either side, the number of vowel letters after it (stress falls by
# syllables from the end) and the word's last letter.
SLOTS = ("l2", "l1", "c", "r1", "r2", "vr", "last")
VR_CAP = 7
BASES = {"l2": 905, "l1": 905, "c": 905, "r1": 905, "r2": 905, "vr": VR_CAP + 1, "last": 905}
# Context windows, most specific first; a window that has no entry passes to the next.
ORDERS = [("l1", "c", "r1", "r2", "vr", "last"), ("l1", "c", "r1", "vr", "last"),
          ("l2", "l1", "c", "r1", "r2"), ("l1", "c", "r1", "r2"), ("l2", "l1", "c", "r1"),
          ("l1", "c", "r1"), ("c", "r1"), ("l1", "c"), ("c",)]
VOWEL_LETTERS = set("aàâäeéèêëiîïoôöuùûüyÿœæáíóú") | {chr(c) for c in range(0x905, 0x915)} | \
    {chr(c) for c in range(0x93E, 0x94D)}
_VOWEL_IDS = set()


def vowel_ids():
    if not _VOWEL_IDS:
        _VOWEL_IDS.update(i for i, s in enumerate(input_symbols()) if s in VOWEL_LETTERS)
    return _VOWEL_IDS


def sequence(lang_id, char_ids):
    hash_id = 15
    return [lang_id, hash_id, 1] + char_ids + [2, hash_id]


def windows(seq):
    """The context of every position of a model input, as the ONNX graph computes it."""
    n = len(seq)
    padded = [PAD_ID, PAD_ID] + seq + [PAD_ID, PAD_ID]
    vowels = vowel_ids()
    after, right = [0] * n, 0
    for j in range(n - 1, -1, -1):
        after[j] = min(right, VR_CAP)
        if 3 <= j < n - 2 and seq[j] in vowels:
            right += 1
    return [tuple(padded[i:i + 5]) + (after[i], seq[n - 3]) for i in range(n)]


def key(lang_id, window, order):
    value = lang_id
    for slot, v in zip(SLOTS, window):
        if slot in order:
            value = value * BASES[slot] + v
    assert value < 2 ** 63
    return value


_SCORE = {}
STRESS = ("ˈ", "ˌ")


def _align_init(score):
    global _SCORE
    _SCORE = score


def _align_one(item):
    letters, symbols = item
    n, m = len(letters), len(symbols)
    neg = float("-inf")
    best = [[neg] * (m + 1) for _ in range(n + 1)]
    back = [[0] * (m + 1) for _ in range(n + 1)]
    best[0][0] = 0.0
    score = _SCORE
    for i in range(n):
        row, nxt, letter = best[i], best[i + 1], letters[i]
        for j in range(m + 1):
            base = row[j]
            if base == neg:
                continue
            for k in range(0, min(MAX_CHUNK, m - j) + 1):
                chunk = symbols[j:j + k]
                if k and chunk[-1] in STRESS:
                    continue  # a stress mark goes with the vowel after it
                s = base + score.get((letter, chunk), -12.0 - 2.0 * k)
                if s > nxt[j + k]:
                    nxt[j + k] = s
                    back[i + 1][j + k] = k
    if best[n][m] == neg:
        return None
    chunks, j = [], m
    for i in range(n, 0, -1):
        k = back[i][j]
        chunks.append(symbols[j - k:j])
        j -= k
    return chunks[::-1]


def align(examples):
    """Hard-EM alignment of each word's letters to chunks of 0 to 3 output symbols."""
    pair = collections.Counter()
    letter_total = collections.Counter()
    for letters, symbols in examples:
        for l in letters:
            letter_total[l] += len(symbols)
            for s in set(symbols):
                pair[(l, s)] += 1
    score = {}
    for (l, s), c in pair.items():
        p = math.log(c / letter_total[l])
        score[(l, (s,))] = p
    for l in letter_total:
        score[(l, ())] = -3.0
    alignments = None
    for _ in range(4):
        pool_args = [(tuple(l), tuple(s)) for l, s in examples]
        with multiprocessing.get_context("fork").Pool(espeak.WORKERS, initializer=_align_init, initargs=(score,)) as p:
            alignments = p.map(_align_one, pool_args, chunksize=500)
        counts = collections.Counter()
        per_letter = collections.Counter()
        for (letters, _), chunks in zip(pool_args, alignments):
            if chunks is None:
                continue
            for l, ch in zip(letters, chunks):
                counts[(l, ch)] += 1
                per_letter[l] += 1
        score = {(l, ch): math.log((c + 0.1) / (per_letter[l] + 1.0)) for (l, ch), c in counts.items()}
    return alignments


def train_tables(samples):
    """samples: (lang_id, char_ids, chunks). Returns one dict key -> chunk code per order, storing an
    entry only where it beats the windows after it on the training words."""
    positions = []  # (lang_id, window, chunk code)
    for lang_id, char_ids, chunks in samples:
        seq = sequence(lang_id, char_ids)
        wins = windows(seq)
        for index, chunk in enumerate(chunks):
            ids = [OUTPUT_SYMBOLS.index(s) for s in chunk] + [0] * (MAX_CHUNK - len(chunk))
            positions.append((lang_id, wins[index + 3], (ids[0] * 109 + ids[1]) * 109 + ids[2]))
    tables = [dict() for _ in ORDERS]
    fallback = [None] * len(positions)  # what the windows after the current one predict
    for o in range(len(ORDERS) - 1, -1, -1):
        order = ORDERS[o]
        groups = collections.defaultdict(list)
        for index, (lang_id, win, code) in enumerate(positions):
            groups[key(lang_id, win, order)].append(index)
        minimum = 1 if len(order) <= 3 else 2
        for k in sorted(groups):
            members = groups[k]
            votes = collections.Counter(positions[i][2] for i in members)
            top = max(votes.items(), key=lambda kv: (kv[1], -kv[0]))[0]
            gain = votes[top] - sum(1 for i in members if fallback[i] == positions[i][2])
            if fallback[members[0]] is None and o == len(ORDERS) - 1 or gain >= minimum:
                tables[o][k] = top
                for i in members:
                    fallback[i] = top
    return tables


def predict(tables, lang_id, char_ids):
    """The model's reading, computed as the ONNX graph does (used for the report in the build log)."""
    seq = sequence(lang_id, char_ids)
    out = []
    for win in windows(seq)[3:-2]:
        code = 0
        for o, order in enumerate(ORDERS):
            v = tables[o].get(key(lang_id, win, order))
            if v is not None:
                code = v
                break
        out += [code // 11881, (code // 109) % 109, code % 109]
    text, last = [], 0
    for x in out:
        if x != 0 and x != last:
            text.append(OUTPUT_SYMBOLS[x])
        last = x
    return "".join(text)


def onnx_model(tables):
    import onnx
    from onnx import TensorProto, helper

    def const(name, values, dims=None):
        return helper.make_tensor(name, TensorProto.INT64, dims if dims is not None else [len(values)], values)

    nodes, inits = [], []
    inits += [const("pads", [0, 2, 0, 2]), const("pad_value", [PAD_ID], []),
              const("zero", [0], []), const("minus1", [-1], []),
              const("one", [1], []), const("two", [2], []), const("three", [3], []),
              const("sq", [109 * 109], []), const("base", [109], []),
              const("ax1", [1]), const("ax2", [2]), const("s0", [0]), const("e1", [1]),
              const("flat", [0, -1])]
    nodes.append(helper.make_node("Pad", ["chars", "pads", "pad_value"], ["padded"], mode="constant"))
    for i, slot in enumerate(SLOTS[:5]):
        inits += [const(f"{slot}_start", [i]), const(f"{slot}_end", [i - 4] if i < 4 else [2 ** 62])]
        nodes.append(helper.make_node("Slice", ["padded", f"{slot}_start", f"{slot}_end", "ax1"], [slot]))
    nodes.append(helper.make_node("Slice", ["chars", "s0", "e1", "ax1"], ["lang"]))
    # Vowel letters after each position, counted over the word's own letters and capped.
    vowels = sorted(vowel_ids())
    inits += [const("vr_cap", [VR_CAP], [])]
    nodes += [
        helper.make_node("Shape", ["chars"], ["shape"]),
        helper.make_node("Gather", ["shape", "one"], ["t"], axis=0),
        helper.make_node("Range", ["zero", "t", "one"], ["pos"]),
        # Each row's own length: positions that "pad" marks are not part of it.
        helper.make_node("Not", ["pad"], ["real"]),
        helper.make_node("Cast", ["real"], ["real_count"], to=TensorProto.INT64),
        helper.make_node("ReduceSum", ["real_count", "ax1"], ["length"], keepdims=1),
        helper.make_node("Sub", ["length", "two"], ["last_pos"]),
        helper.make_node("Sub", ["length", "three"], ["last_letter_pos"]),
        helper.make_node("GreaterOrEqual", ["pos", "three"], ["after_start"]),
        helper.make_node("Less", ["pos", "last_pos"], ["before_end"]),
        helper.make_node("And", ["after_start", "before_end"], ["inside"]),
        helper.make_node("LabelEncoder", ["chars"], ["is_vowel"], domain="ai.onnx.ml",
                         keys_int64s=vowels, values_int64s=[1] * len(vowels), default_int64=0),
        helper.make_node("Where", ["inside", "is_vowel", "zero"], ["vowel_mask"]),
        helper.make_node("CumSum", ["vowel_mask", "one"], ["vowels_after"], exclusive=1, reverse=1),
        helper.make_node("Greater", ["vowels_after", "vr_cap"], ["many_vowels"]),
        helper.make_node("Where", ["many_vowels", "vr_cap", "vowels_after"], ["vr"]),
        helper.make_node("GatherElements", ["chars", "last_letter_pos"], ["last"], axis=1),
    ]
    inits += [const(f"base_{slot}", [BASES[slot]], []) for slot in SLOTS]
    values = []
    for o, order in enumerate(ORDERS):
        acc = "lang"
        for slot in SLOTS:
            if slot in order:
                nodes.append(helper.make_node("Mul", [acc, f"base_{slot}"], [f"o{o}_{slot}_m"]))
                nodes.append(helper.make_node("Add", [f"o{o}_{slot}_m", slot], [f"o{o}_{slot}_a"]))
                acc = f"o{o}_{slot}_a"
        items = sorted(tables[o].items())
        nodes.append(helper.make_node("LabelEncoder", [acc], [f"v{o}"], domain="ai.onnx.ml",
                                      keys_int64s=[k for k, _ in items], values_int64s=[v for _, v in items],
                                      default_int64=-1))
        values.append(f"v{o}")
    chosen = "zero"
    for o in range(len(ORDERS) - 1, -1, -1):
        nodes.append(helper.make_node("Greater", [values[o], "minus1"], [f"hit{o}"]))
        nodes.append(helper.make_node("Where", [f"hit{o}", values[o], chosen], [f"sel{o}"]))
        chosen = f"sel{o}"
    # Only the word's own letters speak: the language, context and boundary positions stay blank.
    nodes += [
        helper.make_node("Where", ["inside", chosen, "zero"], ["code"]),
        helper.make_node("Div", ["code", "sq"], ["first"]),
        helper.make_node("Div", ["code", "base"], ["code_hi"]),
        helper.make_node("Mod", ["code_hi", "base"], ["second"]),
        helper.make_node("Mod", ["code", "base"], ["third"]),
        helper.make_node("Unsqueeze", ["first", "ax2"], ["first3"]),
        helper.make_node("Unsqueeze", ["second", "ax2"], ["second3"]),
        helper.make_node("Unsqueeze", ["third", "ax2"], ["third3"]),
        helper.make_node("Concat", ["first3", "second3", "third3"], ["triples"], axis=2),
        helper.make_node("Reshape", ["triples", "flat"], ["best"]),
    ]
    graph = helper.make_graph(
        nodes, "pronunciation",
        [helper.make_tensor_value_info("chars", TensorProto.INT64, ["batch", "t"]),
         helper.make_tensor_value_info("pad", TensorProto.BOOL, ["batch", "t"])],
        [helper.make_tensor_value_info("best", TensorProto.INT64, ["batch", "t3"])],
        inits)
    model = helper.make_model(graph, producer_name="brindlemoor-tts-data", producer_version="1",
                              opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("ai.onnx.ml", 2)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def build():
    """Returns (gzip JSON bytes, ONNX bytes, held-out TSV bytes, report text)."""
    allowed = voice_config.voice_symbols() - set(" ;:,.!?—…\"()“”")
    in_table = input_symbols()
    in_ids = {s: i for i, s in enumerate(in_table)}
    doc = {"vocab": {"in": in_table, "out": OUTPUT_SYMBOLS}, "numbers": {}, "lexicon": {}}
    samples, holdout, report = [], [], []
    for lang, voice in LANGUAGES.items():
        words = read_words(lang)
        held_below, lexicon_below, train_below = SPLITS[lang]
        chosen = [(w, bucket(w)) for w in words]
        chosen = [(w, b) for w, b in chosen if b < train_below]
        readings = espeak.phonemize(voice, [w for w, _ in chosen])
        lexicon, train, held = {}, {}, []
        for (w, b), ipa in zip(chosen, readings):
            if not ipa:
                continue
            ph = to_voice(ipa, lang, allowed)
            if not ph:
                continue
            if b < held_below:
                held.append((w, ph))
            else:
                train[w] = ph
                if b < lexicon_below:
                    lexicon[w] = ph
        doc["numbers"][lang] = number_words(lang, voice, allowed)
        function_words, contexts = context_entries(lang, voice, list(lexicon), lexicon, allowed)
        lexicon.update(function_words)
        doc["lexicon"][lang] = {"w": dict(sorted(lexicon.items())), "c": dict(sorted(contexts.items()))}
        for w in FUNCTION_WORDS[lang]:
            held = [(hw, hp) for hw, hp in held if hw != w]
        holdout += [(lang, w, ph) for w, ph in held[:500]]
        lang_id = in_ids[f"<{lang}>"]
        for w, ph in sorted(train.items()):
            char_ids = [in_ids.get(c, 903) for c in w.lower()[:60]]
            samples.append((lang_id, char_ids, to_model(ph)))
        report.append(f"{lang}: {len(lexicon)} words, {len(contexts)} context entries, "
                      f"{len(train)} words to learn from, {len(held[:500])} held out")
    examples = [(ids, tuple(sym)) for _, ids, sym in samples]
    alignments = align(examples)
    aligned = [(lang_id, ids, chunks) for (lang_id, ids, _), chunks in zip(samples, alignments) if chunks]
    report.append(f"aligned {len(aligned)} of {len(samples)} words")
    tables = train_tables(aligned)
    report.append("table entries: " + ", ".join(str(len(t)) for t in tables))
    model = onnx_model(tables)
    text = json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    data = gzip.compress(text, compresslevel=9, mtime=0)
    held_text = "".join(f"{lang}\t{w}\t{ph}\n" for lang, w, ph in holdout).encode("utf-8")
    for lang in ("fr", "es"):
        lang_id = in_ids[f"<{lang}>"]
        rows = [(w, "".join(to_model(ph))) for l, w, ph in holdout if l == lang]
        distances = [edit_distance(predict(tables, lang_id, [in_ids.get(c, 903) for c in w.lower()[:60]]), ph)
                     for w, ph in rows]
        report.append(f"{lang} held-out words within 2 edits of espeak-ng: {sum(d <= 2 for d in distances)} "
                      f"of {len(rows)}, {distances.count(0)} exact")
    return data, model, held_text, "\n".join(report) + "\n"


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]
