// The main road's book, the chat-completions stand-in's script for it, the page's event log and the
// reading of what the stand-in was asked (tests/ui/e2e.test.mjs and the main-road benchmark).

// Twelve pages in three chapters; each page ends on its own marker line, so a request names the
// pages it carries.
const chapters = [
  ['Chapter 1: Cells', ['Cells are the basic units of life.', 'Every living thing is made of cells.']],
  ['Chapter 2: Osmosis', ['Osmosis moves water across a membrane.', 'Water flows toward the side with more solute.']],
  ['Chapter 3: Energy', ['Cells turn food into energy.', 'Mitochondria release energy from sugar.']],
];
export const bookPages = Array.from({ length: 12 }, (_, i) => {
  const n = i + 1;
  const [heading, lines] = chapters[Math.floor(i / 4)];
  return [
    ...(i % 4 === 0 ? [heading] : []),
    ...lines,
    `Section ${n} adds one more fact about this topic.`,
    `Study page ${n} ends here.`,
  ];
});

// The stand-in voice speaks 40 ms a sound, so a sentence lasts a second or two, as a real one does.
export const voiceEnv = { BRINDLEMOOR_TEST_VOICE_SAMPLES_PER_ID: '960' };

// How long the stand-in waits before its first token, on every request.
export const firstTokenDelayMs = 150;

const promptOf = (request) => JSON.stringify(request?.messages ?? request);
const pagesIn = (prompt) => [...new Set([...prompt.matchAll(/Study page (\d+) ends here/g)].map((m) => Number(m[1])))];

export const answerText = 'Osmosis is the movement of water across a membrane. It moves toward the side with more solute.';
export const question = 'what is osmosis';

// What the stand-in answers: the book brief, the answer to the question, and for a page's script five
// sentences naming the page. `arrivals`, when given, receives the moment (Date.now()) each request
// came in.
export function scriptReplies(chat, arrivals = null) {
  chat.respond((request) => {
    arrivals?.push(Date.now());
    const prompt = promptOf(request);
    if (prompt.includes(question)) return { text: answerText, holdMs: firstTokenDelayMs };
    const pages = pagesIn(prompt);
    if (/overview|summary|key points/i.test(prompt) && pages.length !== 1) {
      return {
        text: JSON.stringify({
          overview: 'A short book about cells, water and energy.',
          key_points: ['Cells are the units of life', 'Osmosis moves water across membranes', 'Cells turn food into energy'],
        }),
        holdMs: firstTokenDelayMs,
      };
    }
    const n = pages[0] ?? 0;
    return {
      text: `Page ${n} opens with cells. The second idea on page ${n} is water. The third idea on page ${n} is a membrane. `
        + `The fourth idea on page ${n} is energy. Page ${n} ends with a short recap.`,
      holdMs: firstTokenDelayMs,
    };
  });
}

// The requests, read: the page of each page-script request, the prompt of each answer request, and
// the rest (the book brief and anything else).
export function classify(requests) {
  const scripts = [];
  const answers = [];
  const other = [];
  for (const request of requests) {
    const prompt = promptOf(request);
    const pages = pagesIn(prompt);
    if (prompt.includes(question)) answers.push(prompt);
    else if (pages.length === 1 && !/"overview"|key_points/.test(prompt)) scripts.push(pages[0]);
    else other.push(prompt.slice(0, 160));
  }
  return { scripts, answers, other };
}

// Keeps every runtime event the page receives, in order, as window.e2eEvents. Runs in the page.
export function installEventLog() {
  window.e2eEvents = [];
  onRuntimeEvent('navigation', (event, next) => {
    window.e2eEvents.push(event);
    next();
  });
}

// The program's error lines that nothing in the scenario provoked.
export function unexpectedErrorLines(stderr, expected = []) {
  return stderr.split('\n')
    .filter((line) => /\b(error|ERROR|fatal|FATAL)\b/.test(line) && !line.includes('[JS_LOG] '))
    .filter((line) => !expected.some((pattern) => pattern.test(line)));
}
