"""US and GB English lexicons in the voice model's phoneme alphabet.

US: the CMU pronouncing dictionary (Festival's cmudict-0.4), with words it lacks (British spellings,
contractions, possessives) phonemized by espeak-ng's en-us voice. GB: every word of both lists
phonemized by espeak-ng's en-gb voice. Both get the letter names and a few abbreviations.
"""

import re

import espeak

CMU_PATH = "/usr/share/festival/dicts/cmu/cmudict-0.4.out"
BRITISH_PATH = "/usr/share/dict/british-english"

WORD = re.compile(r"^[a-z][a-z'.-]*$")

CONSONANTS = set("bdfhjklmnpstvwzðŋɡɹʃʒθʤʧ")
COMMON_VOWELS = set("iuɪʊɛəʌɔɑɜAIWYᵊ")
US_SYMBOLS = CONSONANTS | COMMON_VOWELS | set("ɾʔæOᵻ") | {"ˈ", "ˌ"}
GB_SYMBOLS = CONSONANTS | COMMON_VOWELS | set("aɒQː") | {"ˈ", "ˌ"}

ARPABET = {
    "aa": "ɑ", "ae": "æ", "ao": "ɔ", "aw": "W", "ax": "ə", "ay": "I", "b": "b", "ch": "ʧ", "d": "d",
    "dh": "ð", "eh": "ɛ", "ey": "A", "f": "f", "g": "ɡ", "hh": "h", "ih": "ɪ", "iy": "i", "jh": "ʤ",
    "k": "k", "l": "l", "m": "m", "n": "n", "ng": "ŋ", "ow": "O", "oy": "Y", "p": "p", "r": "ɹ",
    "s": "s", "sh": "ʃ", "t": "t", "th": "θ", "uh": "ʊ", "uw": "u", "v": "v", "w": "w", "y": "j",
    "z": "z", "zh": "ʒ",
}
ARPA_VOWELS = {"aa", "ae", "ah", "ao", "aw", "ax", "ay", "eh", "er", "ey", "ih", "iy", "ow", "oy", "uh", "uw"}
SIBILANT_OR_STOP = {"s", "z", "sh", "zh", "ch", "jh", "t", "d"}

# Letter names in ARPAbet, stress on the vowel; "a" stays unstressed as in running speech.
LETTER_NAMES = {
    "a": [("ey", 0)], "b": [("b", 0), ("iy", 1)], "c": [("s", 0), ("iy", 1)], "d": [("d", 0), ("iy", 1)],
    "e": [("iy", 1)], "f": [("eh", 1), ("f", 0)], "g": [("jh", 0), ("iy", 1)], "h": [("ey", 1), ("ch", 0)],
    "i": [("ay", 1)], "j": [("jh", 0), ("ey", 1)], "k": [("k", 0), ("ey", 1)], "l": [("eh", 1), ("l", 0)],
    "m": [("eh", 1), ("m", 0)], "n": [("eh", 1), ("n", 0)], "o": [("ow", 1)], "p": [("p", 0), ("iy", 1)],
    "q": [("k", 0), ("y", 0), ("uw", 1)], "r": [("aa", 1), ("r", 0)], "s": [("eh", 1), ("s", 0)],
    "t": [("t", 0), ("iy", 1)], "u": [("y", 0), ("uw", 1)], "v": [("v", 0), ("iy", 1)],
    "w": [("d", 0), ("ah", 1), ("b", 0), ("ax", 0), ("l", 0), ("y", 0), ("uw", 0)],
    "x": [("eh", 1), ("k", 0), ("s", 0)], "y": [("w", 0), ("ay", 1)], "z": [("z", 0), ("iy", 1)],
}
GB_LETTER_Z = "zˈɛd"

# Abbreviations read as their full word.
ABBREVIATIONS = {
    "mr.": "mister", "mrs.": "missus", "ms.": "miz", "dr.": "doctor", "st.": "saint", "jr.": "junior",
    "sr.": "senior", "prof.": "professor", "vs.": "versus", "etc.": "etcetera", "mt.": "mount",
    "ft.": "feet", "gen.": "general", "gov.": "governor", "sgt.": "sergeant", "capt.": "captain",
    "col.": "colonel", "lt.": "lieutenant", "rev.": "reverend", "approx.": "approximately",
    "dept.": "department", "fig.": "figure", "eq.": "equation", "vol.": "volume", "ch.": "chapter",
}

# Compounds of a letter and a word, which neither word list carries.
LETTER_COMPOUNDS = [
    "a-frame", "a-bomb", "a-list", "a-level", "b-movie", "c-section", "e-mail", "e-book", "h-bomb",
    "i-beam", "k-pop", "t-shirt", "t-bone", "u-boat", "u-turn", "v-neck", "x-ray", "x-axis", "y-axis",
    "z-axis",
]


def _read_cmu():
    """Word -> list of syllables (phones, stress), first entry of each lower-cased word."""
    entry = re.compile(r'^\("([^"]+)" \S+ \((.*)\)\)$')
    syllable = re.compile(r"\(\(([a-z ]+)\) (\d)\)")
    words = {}
    with open(CMU_PATH, encoding="latin-1") as f:
        for line in f:
            m = entry.match(line.strip())
            if not m:
                continue
            word = m.group(1).lower()
            if not WORD.match(word) or word in words:
                continue
            sylls = [(s.group(1).split(), int(s.group(2))) for s in syllable.finditer(m.group(2))]
            if sylls:
                words[word] = sylls
    return words


def _cmu_to_us(sylls):
    """Syllables of ARPAbet phones -> US phoneme string, with the reduced vowels, flap and glottal stop."""
    out = []
    stressed_seen = False
    last = len(sylls) - 1
    for index, (phones, stress) in enumerate(sylls):
        prev_ends_vowel = bool(out) and out[-1][-1] in "iuɪʊɛəʌɔɑɜæAIOWYɹ"
        syl = []
        for pos, ph in enumerate(phones):
            if ph in ARPA_VOWELS:
                mark = ""
                if stress:
                    mark = "ˌ" if stressed_seen else "ˈ"
                    stressed_seen = True
                coda = phones[pos + 1:]
                onset = phones[:pos]
                if ph == "er":
                    sym = "ɜɹ" if stress else "əɹ"
                elif ph == "ah":
                    sym = "ʌ" if stress else "ə"
                elif not stress and ph in ("ax", "ih") and index == last and index > 0 and \
                        coda in (["z"], ["d"]) and onset and onset[-1] in SIBILANT_OR_STOP:
                    sym = "ᵻ"  # the ending of boxes, wanted
                elif not stress and ph == "ax" and index == last and index > 0 and \
                        coda in (["l"], ["n"]) and onset and onset[-1] not in ARPA_VOWELS and \
                        (coda == ["l"] or onset[-1] in ("t", "d")):
                    sym = "ᵊ"  # syllabic l and n: people, hidden
                else:
                    sym = ARPABET.get(ph, "ə")
                syl.append(mark + sym)
            else:
                syl.append(ARPABET[ph])
        # A t or d alone before the vowel of an unstressed syllable after a vowel is flapped; before a
        # syllabic n a t is a glottal stop.
        if not stress and index > 0 and prev_ends_vowel and len(phones) >= 2 and phones[0] in ("t", "d") \
                and phones[1] in ARPA_VOWELS:
            if phones[0] == "t" and len(syl) > 1 and syl[1] == "ᵊ" and phones[2:] == ["n"]:
                syl[0] = "ʔ"
            else:
                syl[0] = "ɾ"
        out.append("".join(syl))
    return "".join(out)


# espeak-ng IPA -> our symbols; longest keys are tried first.
COMMON_IPA = {
    "tʃ": "ʧ", "dʒ": "ʤ", "eɪ": "A", "aɪ": "I", "ɔɪ": "Y", "aʊ": "W", "r": "ɹ", "g": "ɡ",
    "ɐ": "ə", "x": "k", "ɬ": "l", "n̩": "ᵊn", "l̩": "ᵊl", "m̩": "ᵊm", "ɫ": "l", "ɑ̃": "ɒn",
}
GB_IPA = dict(COMMON_IPA, **{
    "əʊ": "Q", "oʊ": "Q", "e": "ɛ", "ɚ": "ə", "ᵻ": "ɪ", "ɾ": "t", "ʔ": "t", "æ": "a", "o": "ɔ", "ɝ": "ɜː",
})
US_IPA = dict(COMMON_IPA, **{
    "oʊ": "O", "əʊ": "O", "ɚ": "əɹ", "ɝ": "ɜɹ", "ɜː": "ɜɹ", "e": "ɛ", "ɒ": "ɑ", "a": "æ", "o": "O",
    "ɑ̃": "ɑn", "ː": "",
})


def convert_ipa(ipa, table, allowed):
    return espeak.rewrite(ipa.replace(" ", "").replace("-", ""), table, allowed)


def _british_words():
    words = []
    with open(BRITISH_PATH, encoding="utf-8") as f:
        for line in f:
            w = line.strip().lower()
            if WORD.match(w):
                words.append(w)
    return words


def _finish(entries, letters):
    """Adds letters, abbreviations and letter compounds, and renders the lexicon text."""
    entries.update(letters)
    for abbr, word in ABBREVIATIONS.items():
        if word in entries:
            entries[abbr] = entries[word]
    for compound in LETTER_COMPOUNDS:
        letter, rest = compound.split("-", 1)
        if rest in entries:
            entries[compound] = letters[letter] + entries[rest].replace("ˈ", "ˌ", 1)
    lines = []
    for word in sorted(entries):
        ph = entries[word]
        if ph:
            lines.append(word + " " + " ".join(ph) + "\n")
    return "".join(lines).encode("utf-8")


def build_lexicons(limit=None):
    cmu = _read_cmu()
    british = _british_words()
    if limit:
        # Every word a check needs, plus a slice of each list.
        keep = set(LETTER_NAMES) | set(ABBREVIATIONS.values()) | {c.split("-")[1] for c in LETTER_COMPOUNDS}
        keep |= {"cat", "colour", "theatre", "don't", "organisation", "walk", "no", "dog"}
        cmu = {w: s for i, (w, s) in enumerate(cmu.items()) if i < limit or w in keep}
        british = [w for i, w in enumerate(british) if i < limit or w in keep]
    us = {w: _cmu_to_us(s) for w, s in cmu.items()}
    us = {w: "".join(ch for ch in p if ch in US_SYMBOLS) for w, p in us.items()}
    extra_us = sorted(set(british) - set(us))
    for word, ipa in zip(extra_us, espeak.phonemize("en-us", extra_us)):
        if ipa:
            us[word] = convert_ipa(ipa, US_IPA, US_SYMBOLS)
    us_letters = {l: "".join(("ˈ" if s else "") + (ARPABET[p] if p != "ah" else "ʌ") for p, s in name)
                  for l, name in LETTER_NAMES.items()}

    gb_words = sorted(set(british) | set(cmu))
    gb = {}
    for word, ipa in zip(gb_words, espeak.phonemize("en-gb", gb_words)):
        if ipa:
            gb[word] = convert_ipa(ipa, GB_IPA, GB_SYMBOLS)
    gb_letter_ipa = espeak.phonemize("en-gb", [l.upper() for l in LETTER_NAMES])
    gb_letters = {l: convert_ipa(ipa or "", GB_IPA, GB_SYMBOLS) for l, ipa in zip(LETTER_NAMES, gb_letter_ipa)}
    gb_letters["a"] = gb_letters["a"].replace("ˈ", "")
    gb_letters["z"] = GB_LETTER_Z
    return _finish(us, us_letters), _finish(gb, gb_letters)
