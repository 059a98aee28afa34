// The study plan and time estimate: the pill of a new book, the sprint, the deadline with revision
// days, chapters that are not chapters, known and skipped chapters, and the practice share's limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectScreenshot } from './support/harness.mjs';
import { bookRow, drawLibrary, openLibraryApp } from './support/library.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

test('a new 100-page book shows "Est. 3–5d · 1h/day"; Mad Max starts it with "⚡ " and gives at least 5 h a day', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(drawLibrary, { rows: [bookRow(1, { title: 'Cells', page_count: 100 })] });
    const got = await page.evaluate(() => {
      const book = findBook(1);
      const est = refreshStudyPlanUi(book, [], 1);
      const first = { text: document.getElementById('libraryEtaText').textContent, listening: est.listeningMinutes,
        remaining: Math.round(est.remainingMinutes), daily: est.dailyMinutes, shown: !document.getElementById('libraryEtaPill').classList.contains('hidden') };
      saveBookPlan(1, { ...loadBookPlan(1), madMax: true, hoursPerDay: 2 });
      const sprint = refreshStudyPlanUi(book, [], 1);
      return { first, sprint: { text: document.getElementById('libraryEtaText').textContent, daily: sprint.dailyMinutes,
        madmax: document.getElementById('libraryEtaPill').classList.contains('is-madmax') } };
    });
    assert.deepEqual(got.first, { text: 'Est. 3–5d · 1h/day', listening: 140, remaining: 200, daily: 60, shown: true });
    assert.ok(got.sprint.text.startsWith('⚡ '), got.sprint.text);
    assert.equal(got.sprint.daily, 300);
    assert.equal(got.sprint.madmax, true);
  } finally {
    await close();
  }
});

test('outline titles that are file names, catalogue codes or numbers are not chapters; known chapters follow "Skip known"', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const got = await page.evaluate(() => {
      const outline = [
        { kind: 'chapter', title: 'kebo101.pdf', start_page: 1, end_page: 1 },
        { kind: 'chapter', title: 'kebo101', start_page: 1, end_page: 1 },
        { kind: 'chapter', title: '12', start_page: 1, end_page: 1 },
        { kind: 'chapter', title: '  ', start_page: 1, end_page: 1 },
        { kind: 'Chapter', title: 'The Living World', start_page: 1, end_page: 10 },
        { kind: 'chapter', title: 'Plant Kingdom', start_page: 11, end_page: 20 },
        { kind: 'lesson', title: 'Cells', start_page: 2, end_page: 3 },
      ];
      const book = { id: 9, title: 'Biology', page_count: 20, mode: 'brief' };
      const base = { ...loadBookPlan(null), practicePercent: 0 };
      const known = { '11-20': true };
      return {
        real: filterRealSections(outline).map((s) => s.title),
        chapters: planChapters(outline).map((s) => s.title),
        all: studyEstimate(book, outline, 1, base).listeningMinutes,
        atPage5: studyEstimate(book, outline, 5, base).listeningMinutes,
        skipKnown: studyEstimate(book, outline, 1, { ...base, known }).listeningMinutes,
        briefKnown: studyEstimate(book, outline, 1, { ...base, known, knownAction: 'brief' }).listeningMinutes,
        excluded: studyEstimate(book, outline, 1, { ...base, excluded: { '1-10': true } }).listeningMinutes,
        rates: ['brief_page_v3', 'detailed', 'analogy', 'revision', 'story_mode', 'other'].map((m) => minutesPerPage(m)),
        basics: minutesPerPage('detailed', true),
        durations: [45, 120, 90, 0, -5].map(durationText),
      };
    });
    assert.deepEqual(got.real, ['The Living World', 'Plant Kingdom', 'Cells']);
    assert.deepEqual(got.chapters, ['The Living World', 'Plant Kingdom']);
    const close2 = (a, b) => Math.abs(a - b) < 1e-9;
    assert.ok(close2(got.all, 20 * 1.4), `all: ${got.all}`);
    assert.ok(close2(got.atPage5, 16 * 1.4), `at page 5: ${got.atPage5}`);
    assert.ok(close2(got.skipKnown, 10 * 1.4));
    assert.ok(close2(got.briefKnown, 20 * 1.4));
    assert.ok(close2(got.excluded, 10 * 1.4));
    assert.deepEqual(got.rates, [1.4, 4.8, 3.0, 2.2, 2.8, 2.6]);
    assert.ok(close2(got.basics, 4.8 * 1.35));
    assert.deepEqual(got.durations, ['45m', '2h', '1h 30m', '0m', '0m']);
  } finally {
    await close();
  }
});

test('the plan dialog: a deadline 20 days away with 600 minutes left gives 10 days at 60 minutes and 10 revision days; practice above 80 is stored as 80', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    // 200 pages at 3 minutes (story analogy) and no practice time: 600 minutes.
    await page.evaluate(drawLibrary, { rows: [bookRow(4, { title: 'Botany', page_count: 200, mode: 'analogy' })] });
    await page.evaluate(() => {
      saveBookPlan(4, { ...loadBookPlan(4), practicePercent: 0 });
      openStudyPlanModal(findBook(4));
    });
    await page.waitForSelector('#studyPlanOverlay:not(.hidden) #spEtaDays');
    assert.equal(await page.textContent('#spChapters'), 'Full book (200 pages) — no separate chapters detected.');
    await expectScreenshot(page, 'study-plan-dialog');
    await page.click('#spClearDeadline');
    assert.match(await page.textContent('#spEtaDays'), /^Est\. 10h left \(~10d at 1h\/day\)$/);
    const deadline = await page.evaluate(() => {
      const d = new Date(Date.now() + 19 * 86400000);
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    });
    await page.fill('#spDeadline', deadline);
    await page.dispatchEvent('#spDeadline', 'change');
    assert.equal(await page.textContent('#spEtaDays'), '1h/day · approximately 7–13 days + 10d revision');
    assert.match(await page.textContent('#spEtaDate'), /Current estimate fits your target date\.$/);
    const est = await page.evaluate(() => studyEstimate(findBook(4), [], 1, loadBookPlan(4)));
    assert.deepEqual([est.dailyMinutes, est.revisionDays, est.deadlineDays], [60, 10, 20]);

    // Ten days for 1200 minutes: two hours a day.
    const tight = await page.evaluate(() => {
      const d = new Date(Date.now() + 9 * 86400000);
      const iso = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
      return studyEstimate({ id: 5, page_count: 400, mode: 'analogy' }, [], 1, { ...loadBookPlan(null), practicePercent: 0, hoursPerDay: '', deadline: iso }).dailyMinutes;
    });
    assert.equal(tight, 120);

    await page.fill('#spPractice', '95');
    await page.dispatchEvent('#spPractice', 'change');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem(accountDataKey('quillstead.plan.4'))).practicePercent), 80);
    assert.equal(await page.inputValue('#spPractice'), '80');
    await page.click('#spMadMaxBtn');
    assert.ok((await page.textContent('#libraryEtaText')).startsWith('⚡ '));
    await page.click('#spDone');
    assert.equal(await page.isVisible('#studyPlanOverlay'), false);

    // Scrolled to its foot and closed, the plan opens again at its top.
    await page.setViewportSize({ width: 820, height: 620 });
    await page.evaluate(() => openStudyPlanModal(findBook(4)));
    await page.waitForSelector('#studyPlanOverlay:not(.hidden) #spEtaDays');
    const scrolled = await page.evaluate(() => {
      const form = document.getElementById('spForm');
      form.scrollTop = form.scrollHeight;
      return form.scrollTop;
    });
    assert.ok(scrolled > 0, 'the plan scrolls at 820 x 620');
    await page.keyboard.press('Escape');
    await page.evaluate(() => openStudyPlanModal(findBook(4)));
    await page.waitForSelector('#studyPlanOverlay:not(.hidden) #spEtaDays');
    assert.equal(await page.evaluate(() => document.getElementById('spForm').scrollTop), 0);
  } finally {
    await close();
  }
});
