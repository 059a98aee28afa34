// Titles, library search and the mini player. For now: the mini player's share of every runtime
// event, the title dialog's first version (it only lets the import go on), and the suggestion
// helpers the shelves' fill-in of missing titles and categories needs: the first-page heading, the
// capitals rule and the subject guess. The titles feature replaces this file.

function playerOnEvent() {}

// The import flow waits for the title dialog; until it exists there is nothing to wait for.
async function askBookTitle() {}

// Roman numerals and these abbreviations keep their capitals in an all-capitals text.
const keptCapitals = new Set(['NCERT', 'CBSE', 'ICSE', 'JEE', 'NEET', 'UPSC', 'DNA', 'RNA', 'ATP', 'USA', 'UK', 'AI']);
const smallTitleWords = new Set(['of', 'and', 'the', 'for', 'in', 'on', 'to', 'a', 'an']);

// Title case for a text written entirely in capitals; any other text is returned as it is.
function smartCase(text) {
  const value = String(text ?? '');
  if (!/\p{L}/u.test(value) || value !== value.toUpperCase()) return value;
  let index = 0;
  return value.split(/(\s+)/).map((part) => {
    if (!part || /^\s+$/.test(part)) return part;
    const first = index === 0;
    index += 1;
    const core = part.replace(/[^\p{L}\p{N}]/gu, '');
    if (keptCapitals.has(core) || /^[IVXLCDM]+$/.test(core)) return part;
    if (!first && smallTitleWords.has(core.toLowerCase())) return part.toLowerCase();
    return part.charAt(0) + part.slice(1).toLowerCase();
  }).join('');
}

const skippedHeadingStarts = /^(?:contents|index|preface|foreword|acknowledg|copyright|isbn|printed|published|reprint|first edition|all rights|www\.|http)/i;

function skippedHeading(line) {
  if (line.length < 4 || line.length > 90) return true;
  if (line.split(' ').length > 12) return true;
  if (skippedHeadingStarts.test(line)) return true;
  if (/^page\s*\d+/i.test(line)) return true;
  if (/^(?:chapter|unit)\s*\d+$/i.test(line)) return true;
  if (/[.,;:]$/.test(line)) return true;
  if (/^[\d.\s]+$/.test(line)) return true;
  if ((line.match(/\p{L}/gu) || []).length < 0.6 * line.length) return true;
  return /^\p{Lu}{1,5}$/u.test(line);
}

// The first heading-like line of the first pages, in title case when written in capitals.
function headingFromPages(pages) {
  for (const page of Array.isArray(pages) ? pages : []) {
    const text = typeof page === 'string' ? page : String(page?.text ?? '');
    const lines = text.split(/\r?\n/).map((line) => line.replace(/\s+/g, ' ').trim()).filter(Boolean).slice(0, 14);
    const at = lines.findIndex((line) => !skippedHeading(line));
    if (at < 0) continue;
    let heading = lines[at];
    const next = lines[at + 1];
    if (next && next.length < 40 && /(?<![\p{L}\p{N}])(?:class|part|grade|standard|volume|vol)(?![\p{L}])/iu.test(next)) heading += ` ${next}`;
    return smartCase(heading);
  }
  return '';
}

const subjectWords = (sources) => new RegExp(`(?<![\\p{L}\\p{N}])(?:${sources.join('|')})(?![\\p{L}\\p{N}])`, 'giu');
const categoryPatterns = [
  ['Biology', subjectWords(['biology', 'organisms?', 'taxonomy', 'taxonomic', 'photosynthesis', 'ecology', 'cell\\s+biology', 'species', 'genetics'])],
  ['Chemistry', subjectWords(['chemistry', 'chemical\\s+reactions?', 'molecules?', 'stoichiometry', 'periodic\\s+table'])],
  ['Physics', subjectWords(['physics', 'mechanics', 'electromagnetism', 'thermodynamics', 'quantum'])],
  ['Mathematics', subjectWords(['mathematics', 'algebra', 'calculus', 'geometry', 'trigonometry'])],
  ['Computer Science', subjectWords(['computer\\s+science', 'programming', 'software\\s+engineering', 'algorithms?'])],
  ['History', subjectWords(['history', 'historical', 'civilizations?', 'century', 'dynasty'])],
  ['Law', subjectWords(['constitutional\\s+law', 'legal\\s+studies', 'jurisprudence', 'statutory', 'court\\s+of\\s+law'])],
  ['Economics', subjectWords(['economics', 'macroeconomics', 'microeconomics', 'economic\\s+policy'])],
];
// These phrases count wherever they occur ("contains"), plurals included.
const anyPhrase = (list) => new RegExp(list.map((phrase) => phrase.replace(/ /g, '\\s+')).join('|'), 'gi');
const interviewPrepTitle = anyPhrase(['interview preparation', 'interview questions', 'technical interview', 'mock interview', 'job interview']);
const interviewPrepText = anyPhrase(['interview question', 'technical interview', 'mock interview', 'job interview']);
const professionalTitle = anyPhrase(['workplace training', 'office work', 'office procedures', 'employee handbook', 'professional development']);
const hits = (re, text) => (String(text).match(re) || []).length;

// A subject for a book from its kind, title, overview and first pages; empty when there is no
// clear one.
function inferBookCategory(book, pages, kind) {
  if (kind === 'fiction') return 'Fiction';
  if (kind === 'comic') return 'Comics';
  if (kind === 'interview') return 'Interviews';
  const texts = (Array.isArray(pages) ? pages : []).map((page) => (typeof page === 'string' ? page : String(page?.text ?? '')));
  const titleOverview = `${String(book?.title ?? '')} ${String(book?.overview ?? '')}`;
  const text = texts.join('\n');
  if (hits(interviewPrepTitle, titleOverview) > 0 || hits(interviewPrepText, text) >= 2) return 'Interview Preparation';
  if (hits(professionalTitle, titleOverview) > 0) return 'Professional Development';
  const all = `${titleOverview} ${text}`.slice(0, 60000);
  const scored = categoryPatterns.map(([name, re]) => [name, hits(re, all)]).sort((a, b) => b[1] - a[1]);
  const [best, runnerUp] = scored;
  return best[1] >= 2 && best[1] > runnerUp[1] ? best[0] : '';
}
