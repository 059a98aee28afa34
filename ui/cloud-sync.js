// The cloud library sync of a signed-in learner: every 30 s (and when a view asks) it uploads the
// books that this computer has and the account lacks, restores the books that other computers
// added, applies deletions both ways, carries the narration clips, the small preference items and
// the reading position. It runs entirely in the page: the hosted backend through its client
// library, the local library through the back end's cloud commands. A book's identity across
// computers is its source_sha256.
'use strict';

// Map source_sha256 → where the book came from, for the spine's tooltip.
var studyOrigins = {};

// What the other scripts call, as globals of the page (vars, like the main script's functions, so
// that a test can replace one on the window); `studyCloudSync` holds the sync's own rules and card.
var {
  startCloudSync, queueCloudSync, requestCloudSync, flushCloudSync, queueCloudReimport, syncBookImmediately,
  ensureCloudBookReady, cloudBookStillDownloading, pushLastActiveNow, studyCloudSync,
} = (() => {
  const TEACHING_REVISION = 10;
  const TEACHING_MODES = ['live_tutor_v1', 'brief_page_v3', 'casual', 'detailed_page_v1', 'revision_v1', 'exam',
    'analogy_breakdown_v1', 'plain', 'key_points', 'deep', 'example', 'quiz'];
  const RING = 2 * Math.PI * 15.5;
  const PAGE_ROWS = 500;
  const BUCKET = 'study-sources';
  const CYCLE_MS = 30000;
  const DELETED_TITLE = 'Deleted book';
  const EPOCH_TEXT = 'Cloud sync restarted after a library change.';
  const ACCOUNT_TEXT = 'Cloud sync paused because the account changed.';
  const NEVER = '1970-01-01T00:00:00.000Z';

  const sync = {
    busy: false,
    timer: null,
    debounce: null,
    account: '',
    lastError: '',
    success: false,
    listed: false,
    epoch: 0,
    runningEpoch: 0,
    signatures: {},
    remoteVersions: {},
    restores: new Map(),
    waitingHashes: new Set(),
    failedReasons: new Map(),
    activeTransfer: null,
    shown: new Map(),
    hideTimer: null,
    retryAt: new Map(),
    sourceOk: new Set(),
    fatalShown: false,
    pendingRows: [],
    progressListening: false,
    lastRepaint: 0,
    onlineListening: false,
  };

  // ---- Small rules ----------------------------------------------------------------------------

  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const yieldToPage = () => wait(0);
  const nowIso = () => new Date().toISOString();
  const timeOf = (value) => {
    const t = new Date(value).getTime();
    return Number.isFinite(t) ? t : 0;
  };
  const errText = (err) => errorText(err);
  const log = (line) => {
    dbg(`[cloud] ${linkless(line)}`);
  };
  const isHash = (text) => typeof text === 'string' && /^[0-9a-f]{64}$/.test(text);

  // Addresses never reach a message, a log line or the screen: signed URLs carry their token.
  const linkless = (text) => String(text ?? '').replace(/https?:\/\/\S+/gi, '[link]');

  // Page texts and scripts lose NUL characters and unpaired surrogates, which the database refuses.
  function cleanText(value) {
    if (typeof value !== 'string') return value;
    let out = '';
    for (let i = 0; i < value.length; i += 1) {
      const c = value.charCodeAt(i);
      if (c === 0) continue;
      if (c >= 0xd800 && c <= 0xdbff) {
        const next = value.charCodeAt(i + 1);
        if (next >= 0xdc00 && next <= 0xdfff) {
          out += value[i] + value[i + 1];
          i += 1;
        }
        continue;
      }
      if (c >= 0xdc00 && c <= 0xdfff) continue;
      out += value[i];
    }
    return out;
  }
  const cleanDeep = (value) => (Array.isArray(value) ? value.map(cleanDeep) : cleanText(value));

  // A local "YYYY-MM-DD HH:MM:SS" time as the UTC ISO time the backend stores.
  function utcTime(value) {
    if (value === null || value === undefined || value === '') return null;
    const text = String(value);
    return text.includes('T') ? text : `${text.replace(' ', 'T')}Z`;
  }

  // "chunked:{parts}:{total}:{base}" (or the older "chunked:{parts}:{base}") or a single path.
  function sourceParts(object) {
    const text = String(object || '');
    if (!text) return { parts: [], expectedTotal: null };
    const full = /^chunked:(\d+):(\d+):(.+)$/.exec(text);
    const old = full ? null : /^chunked:(\d+):(.+)$/.exec(text);
    const match = full || old;
    if (!match) return { parts: [text], expectedTotal: null };
    const count = Number(match[1]);
    const base = full ? full[3] : old[2];
    const parts = [];
    for (let i = 0; i < count; i += 1) parts.push(`${base}.part${i}`);
    return { parts, expectedTotal: full ? Number(full[2]) : null };
  }

  // The mode a script is stored under in the cloud: teaching scripts carry their revision and range.
  function cloudScriptMode(script) {
    const mode = String(script?.mode || '');
    const revision = Number(script?.teaching_revision || 0);
    if (!TEACHING_MODES.includes(mode.split('@')[0]) || !revision) return mode;
    const end = script.source_end ?? script.page_ordinal;
    return `${mode}@teach${revision}:${end}`;
  }

  // A cloud script row read back as the back end's script record.
  function localCloudScript(row) {
    const stored = String(row?.mode || '');
    const teach = /^(.*)@teach(\d+):(\d+)$/.exec(stored);
    return {
      language_preference: null,
      teaching_revision: teach ? Number(teach[2]) : 0,
      source_end: teach ? Number(teach[3]) : null,
      page_ordinal: Number(row?.page_ordinal || 0),
      mode: teach ? teach[1] : stored,
      text: String(row?.script_text ?? ''),
      sentences: Array.isArray(row?.sentences) ? row.sentences.map(String) : [],
      updated_at: row?.updated_at ? String(row.updated_at) : '',
    };
  }

  const fatalPattern = /enospc|no space left|disk full|disk is full|not enough space|invalid token|invalid refresh token|jwt expired|refresh token|not authenticated|permission denied/i;
  const isFatal = (message) => fatalPattern.test(String(message || ''));

  function userMessage(message) {
    const text = String(message || '');
    if (/object not found|404|not found|still being uploaded/i.test(text)) {
      return 'The book is still uploading from your other device. Please keep Brindlemoor open there for a moment';
    }
    return linkless(text).slice(0, 200).replace(/\.$/, '');
  }

  // 30 s, 1, 2, 4, 8 and 16 minutes, never longer.
  const backoffDelay = (count) => 30000 * 2 ** (Math.min(6, Math.max(1, count)) - 1);

  async function sha256Hex(text) {
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
    return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
  }
  const clipIdentity = (entry) => sha256Hex(JSON.stringify([entry.page, entry.mode, entry.sentence_index, entry.voice, entry.sentence_hash]));

  // ---- Local storage --------------------------------------------------------------------------

  const readJson = (key, fallback) => {
    try {
      const text = readStored(key);
      if (text === null || text === undefined) return fallback;
      const value = JSON.parse(text);
      return value ?? fallback;
    } catch (err) {
      return fallback;
    }
  };
  const versionsKey = () => `quillstead.cloud.remote-versions.${sync.account}`;
  const signaturesKey = () => `quillstead.cloud.signatures.${sync.account}`;
  const deletedKey = () => accountDataKey('quillstead.cloud.deleted-books');
  const reimportKey = () => accountDataKey('quillstead.cloud.reimported-books');
  const hashList = (key) => readJson(key, []).filter((h) => typeof h === 'string');

  function loadAccountMaps() {
    const versions = readJson(versionsKey(), {});
    const signatures = readJson(signaturesKey(), {});
    sync.remoteVersions = versions && typeof versions === 'object' ? versions : {};
    sync.signatures = signatures && typeof signatures === 'object' ? signatures : {};
  }
  const saveVersions = () => writeStored(versionsKey(), JSON.stringify(sync.remoteVersions));
  function saveSignatures() {
    const kept = {};
    for (const [hash, value] of Object.entries(sync.signatures)) {
      if (typeof value === 'string' && value.length <= 64) kept[hash] = value;
    }
    writeStored(signaturesKey(), JSON.stringify(kept));
  }
  function dropReimport(hash) {
    writeStored(reimportKey(), JSON.stringify(hashList(reimportKey()).filter((h) => h !== hash)));
  }

  // ---- The hosted backend ---------------------------------------------------------------------

  const signedUser = () => (typeof auth === 'object' && auth?.session?.user?.id) || '';
  const backend = () => authClient();

  // Checked before every remote step: the account and the library must be those the work began with.
  function guard() {
    const user = signedUser();
    if (!runtimeReady || !user || user !== sync.account) throw new Error(ACCOUNT_TEXT);
    if (sync.busy && sync.epoch !== sync.runningEpoch) throw new Error(EPOCH_TEXT);
    return backend();
  }

  async function answer(request) {
    const { data, error } = await request;
    if (error) throw new Error(error.message || String(error));
    return data;
  }

  // Every row of a multi-row read, 500 at a time.
  async function readAll(build) {
    const rows = [];
    for (let from = 0; ; from += PAGE_ROWS) {
      const page = await answer(build().range(from, from + PAGE_ROWS - 1));
      rows.push(...(page || []));
      if (!page || page.length < PAGE_ROWS) return rows;
    }
  }

  async function thisDevice() {
    let device = typeof auth === 'object' ? auth?.device : null;
    if (!device) device = await deviceInfo().catch(() => null);
    let stored = '';
    try {
      stored = window.localStorage.getItem('quillstead.device-id') || '';
    } catch (err) {
      stored = '';
    }
    return { id: device?.device_id || stored || '', name: device?.name || '' };
  }

  // Runs `tasks` (functions answering promises) `width` at a time, in waves.
  async function inWaves(tasks, width, after) {
    for (let i = 0; i < tasks.length; i += width) {
      const wave = tasks.slice(i, i + width);
      if (after) after(Math.min(i + wave.length, tasks.length));
      await Promise.all(wave.map((task) => task()));
    }
  }
  const batches = (rows, size) => {
    const out = [];
    for (let i = 0; i < rows.length; i += size) out.push(rows.slice(i, i + size));
    return out;
  };

  const bookRow = (user, hash) => answer(guard().from('study_books').select('*').eq('user_id', user).eq('source_sha256', hash).maybeSingle());

  // Every part of a source object is in storage (each looked up in its folder by name).
  async function partsPresent(parts) {
    if (!parts.length) return false;
    const found = await Promise.all(parts.map(async (part) => {
      const cut = part.lastIndexOf('/');
      const folder = cut < 0 ? '' : part.slice(0, cut);
      const name = part.slice(cut + 1);
      const listed = await answer(guard().storage.from(BUCKET).list(folder, { search: name, limit: 10 }));
      return (listed || []).some((item) => item.name === name);
    }));
    return found.every(Boolean);
  }

  // ---- Transfer card and arriving list ---------------------------------------------------------

  function card() {
    const bar = document.getElementById('cloudSyncBar');
    if (bar && !bar.querySelector('#cloudSyncLabel')) {
      const ns = 'http://www.w3.org/2000/svg';
      const ring = document.createElementNS(ns, 'svg');
      ring.setAttribute('viewBox', '0 0 36 36');
      ring.setAttribute('class', 'cloud-sync-ring');
      ring.setAttribute('aria-hidden', 'true');
      const track = document.createElementNS(ns, 'circle');
      const arc = document.createElementNS(ns, 'circle');
      for (const circle of [track, arc]) {
        circle.setAttribute('cx', '18');
        circle.setAttribute('cy', '18');
        circle.setAttribute('r', '15.5');
        ring.appendChild(circle);
      }
      track.setAttribute('class', 'cloud-sync-track');
      arc.id = 'cloudSyncProgress';
      arc.setAttribute('class', 'cloud-sync-arc');
      arc.setAttribute('stroke-dasharray', String(RING));
      arc.setAttribute('stroke-dashoffset', String(RING));
      const dial = document.createElement('div');
      dial.className = 'cloud-sync-dial';
      const percent = document.createElement('span');
      percent.id = 'cloudSyncPercent';
      dial.append(ring, percent);
      const words = document.createElement('div');
      words.className = 'cloud-sync-words';
      const label = document.createElement('strong');
      label.id = 'cloudSyncLabel';
      const detail = document.createElement('small');
      detail.id = 'cloudSyncDetail';
      words.append(label, detail);
      const close = document.createElement('button');
      close.type = 'button';
      close.id = 'cloudSyncClose';
      close.className = 'cloud-sync-close';
      close.setAttribute('aria-label', 'Hide');
      close.textContent = '×';
      close.addEventListener('click', () => {
        clearTimeout(sync.hideTimer);
        sync.hideTimer = null;
        bar.classList.add('hidden');
      });
      bar.append(dial, words, close);
    }
    return bar;
  }

  const transferKey = (hash, direction) => `${direction}:${hash}`;
  const statusLine = (text) => {
    const line = document.getElementById('profileSyncStatus');
    if (line) line.textContent = text;
  };

  function hideCardAfter(ms) {
    clearTimeout(sync.hideTimer);
    sync.hideTimer = setTimeout(() => {
      sync.hideTimer = null;
      const bar = card();
      if (!bar) return;
      const active = sync.activeTransfer;
      if (active && active.percent < 100 && !bar.classList.contains('is-error')) return;
      bar.classList.add('hidden');
      bar.classList.remove('is-complete', 'is-error');
    }, ms);
  }

  function paintCard(title, percent, label, detail) {
    const bar = card();
    if (!bar) return;
    const clamped = Math.max(0, Math.min(100, Number(percent) || 0));
    clearTimeout(sync.hideTimer);
    sync.hideTimer = null;
    bar.classList.remove('hidden', 'is-error');
    bar.classList.toggle('is-complete', clamped >= 100);
    document.getElementById('cloudSyncLabel').textContent = label;
    document.getElementById('cloudSyncProgress').setAttribute('stroke-dasharray', String(RING));
    document.getElementById('cloudSyncProgress').setAttribute('stroke-dashoffset', String(RING * (1 - clamped / 100)));
    document.getElementById('cloudSyncPercent').textContent = clamped >= 100 ? '✓' : `${Math.round(clamped)}%`;
    document.getElementById('cloudSyncDetail').textContent = detail;
    statusLine(`${title} · ${Math.round(clamped)}%`);
    if (clamped >= 100) hideCardAfter(1500);
  }

  const transferLabel = (direction, title) => `${direction === 'upload' ? 'Uploading' : 'Downloading'} “${title || 'book'}”`;

  function startTransfer(hash, direction, title) {
    const active = sync.activeTransfer;
    if (!active || active.hash !== hash || active.direction !== direction) {
      sync.activeTransfer = { hash, direction, title, percent: 0 };
      sync.shown.delete(transferKey(hash, direction));
    }
    updateTransfer(hash, direction, 2, 'Preparing…');
  }

  function updateTransfer(hash, direction, percent, detail, label) {
    const active = sync.activeTransfer;
    if (!active || active.hash !== hash || active.direction !== direction) return;
    active.percent = Math.max(active.percent, percent);
    const mark = sync.shown.get(transferKey(hash, direction));
    if ((mark === 'quiet' || mark === 'done') && active.percent < 100) return;
    paintCard(active.title, active.percent, label || transferLabel(direction, active.title), detail);
    sync.shown.set(transferKey(hash, direction), 'shown');
  }

  function finishTransfer(hash, direction, title, detail) {
    const key = transferKey(hash, direction);
    const active = sync.activeTransfer;
    if (sync.shown.get(key) === 'shown') paintCard(active?.hash === hash ? active.title : title, 100, title, detail);
    sync.shown.set(key, 'done');
    if (active && active.hash === hash && active.direction === direction) sync.activeTransfer = null;
    hideCardAfter(1500);
  }

  function failTransfer(hash, direction, message) {
    if (hash) sync.shown.set(transferKey(hash, direction || 'upload'), 'quiet');
    sync.activeTransfer = null;
    const bar = card();
    if (!bar) return;
    if (!isFatal(message) || sync.fatalShown) {
      bar.classList.add('hidden');
      bar.classList.remove('is-complete', 'is-error');
      return;
    }
    sync.fatalShown = true;
    clearTimeout(sync.hideTimer);
    bar.classList.remove('hidden', 'is-complete');
    bar.classList.add('is-error');
    document.getElementById('cloudSyncLabel').textContent = /space|disk/i.test(message)
      ? 'Not enough disk space to sync' : 'Sign in again to keep syncing';
    document.getElementById('cloudSyncDetail').textContent = 'Your books on this device are safe';
    document.getElementById('cloudSyncPercent').textContent = '!';
    document.getElementById('cloudSyncProgress').setAttribute('stroke-dashoffset', String(RING));
    hideCardAfter(6000);
  }

  const mb = (bytes) => (Number(bytes) / 1048576).toFixed(1);
  function onProgress(event) {
    const payload = event?.payload ?? event ?? {};
    const active = sync.activeTransfer;
    if (!active || payload.hash !== active.hash || payload.direction !== active.direction) return;
    const total = Number(payload.total) || 0;
    const transferred = Number(payload.transferred) || 0;
    const final = total > 0 && transferred >= total;
    const now = Date.now();
    if (!final && now - sync.lastRepaint < 120) return;
    sync.lastRepaint = now;
    let percent = 5;
    let detail = `${mb(transferred)} MB`;
    if (total > 0) {
      const file = Math.min(100, Math.floor((transferred * 100) / total));
      percent = Math.floor(file * (active.direction === 'upload' ? 0.7 : 0.9));
      detail = file >= 100
        ? (active.direction === 'upload' ? 'Saving to your account…' : 'Preparing on this device…')
        : `${mb(transferred)} of ${mb(total)} MB`;
    }
    updateTransfer(active.hash, active.direction, percent, detail);
    updateArriving(active.hash, active.percent, detail);
  }

  async function listenForProgress() {
    if (sync.progressListening) return;
    const off = await listen('cloud:progress', onProgress);
    if (off) sync.progressListening = true;
  }

  function pendingSection() {
    let section = document.getElementById('cloudPending');
    if (!section) {
      section = document.createElement('section');
      section.id = 'cloudPending';
      section.className = 'cloud-pending hidden';
      section.setAttribute('aria-live', 'polite');
      // Above the shelf's head: the empty shelf's note goes in just before the books each time the
      // library is drawn, and the list must not jump over it.
      const anchor = document.getElementById('shelfHead') || document.getElementById('recentBooks');
      if (anchor?.parentNode) anchor.parentNode.insertBefore(section, anchor);
      else document.body.appendChild(section);
    }
    return section;
  }

  function arrivingStatus(row) {
    const active = sync.activeTransfer;
    if (active && active.hash === row.source_sha256) return `Downloading… ${active.percent}%`;
    const failure = sync.failedReasons.get(row.source_sha256);
    if (failure) return failure;
    const device = row.updated_device_name || row.origin_device_name || '';
    if (!row.ready || sync.waitingHashes.has(row.source_sha256)) {
      return device ? `Waiting for ${device} to finish uploading…` : 'Waiting for other device to finish uploading…';
    }
    return device ? `Last updated on ${device} · Checking cloud…` : 'Checking cloud…';
  }

  // The books still arriving from other computers; rows already in the library are left out.
  function showArriving(rows, quietStatus) {
    if (Array.isArray(rows)) sync.pendingRows = rows;
    const section = pendingSection();
    const local = new Set((recentBooksCache || []).map((book) => book?.source_sha256).filter(Boolean));
    const shown = sync.pendingRows.filter((row) => !local.has(row.source_sha256));
    section.replaceChildren();
    if (!shown.length) {
      section.classList.add('hidden');
    } else {
      const heading = document.createElement('h3');
      heading.textContent = 'Syncing from your other devices';
      const list = document.createElement('ul');
      for (const row of shown) {
        const item = document.createElement('li');
        item.dataset.cloudHash = row.source_sha256;
        const title = document.createElement('strong');
        title.textContent = row.title || 'Untitled book';
        const status = document.createElement('small');
        status.className = 'cloud-pending-status';
        status.textContent = arrivingStatus(row);
        const bar = document.createElement('progress');
        bar.max = 100;
        const active = sync.activeTransfer;
        bar.value = active && active.hash === row.source_sha256 ? (active.percent || 5) : 0;
        item.append(title, status, bar);
        list.appendChild(item);
      }
      section.append(heading, list);
      section.classList.remove('hidden');
    }
    if (quietStatus) statusLine(quietStatus);
  }

  function updateArriving(hash, percent, text) {
    const item = [...pendingSection().querySelectorAll('li')].find((li) => li.dataset.cloudHash === hash);
    if (!item) return;
    item.querySelector('progress').value = Math.max(0, Math.min(100, Number(percent) || 0));
    item.querySelector('.cloud-pending-status').textContent = text;
  }

  // ---- Failures and back-off -------------------------------------------------------------------

  const due = (hash) => {
    const entry = sync.retryAt.get(hash);
    return !entry || Date.now() >= entry.at;
  };
  function backOff(hash) {
    const n = Math.min(6, (sync.retryAt.get(hash)?.n || 0) + 1);
    sync.retryAt.set(hash, { n, at: Date.now() + backoffDelay(n) });
  }
  function succeeded(hash) {
    sync.retryAt.delete(hash);
    sync.failedReasons.delete(hash);
  }

  function quietFailure(hash, what, err, direction) {
    const message = errText(err);
    failTransfer(hash, direction, message);
    backOff(hash);
    const shown = userMessage(message);
    sync.failedReasons.set(hash, shown);
    updateArriving(hash, 0, shown);
    log(`${what}; retrying quietly: ${message}`);
    if (isFatal(message)) sync.lastError = message;
  }

  // ---- Local books ------------------------------------------------------------------------------

  async function localEntry(book) {
    const digest = await invoke('cloud_book_digest', { bookId: book.id });
    return {
      id: book.id,
      digest: digest.digest,
      sourceAvailable: Boolean(digest.source_available),
      full: false,
      sectionCount: Number(digest.section_count || 0),
      lessonCount: Number(digest.lesson_count || 0),
      snapshot: {
        source_sha256: digest.source_sha256,
        title: digest.title,
        category: digest.category,
        format: digest.format,
        mode: digest.mode ?? null,
        page_count: digest.page_count,
      },
    };
  }
  async function fullSnapshot(entry) {
    if (!entry.full) {
      entry.snapshot = await invoke('cloud_book_snapshot', { bookId: entry.id });
      entry.full = true;
    }
    return entry.snapshot;
  }
  const lessonsOf = (sections) => (Array.isArray(sections) ? sections.filter((s) => s?.kind === 'lesson').length : 0);

  // ---- Uploading a book ---------------------------------------------------------------------------

  async function uploadBook(entry, row, forceSource = false) {
    const user = sync.account;
    const hash = entry.snapshot.source_sha256;
    const signature = entry.digest || JSON.stringify(entry.snapshot);
    if (row && row.ready && row.title !== DELETED_TITLE && !forceSource && sync.signatures[hash] === signature) return row;
    const snap = await fullSnapshot(entry);
    const device = await thisDevice();
    let plan;
    try {
      plan = await invoke('cloud_prepare_upload', { bookId: entry.id });
    } catch (err) {
      log(`Could not plan cloud upload: ${errText(err)}`);
      plan = { total_size: 0, num_parts: 1, part_names: [`${hash}.${snap.format}`] };
    }
    const base = `${user}/${hash}.${snap.format}`;
    const sourceObject = plan.num_parts > 1 ? `chunked:${plan.num_parts}:${plan.total_size}:${base}` : base;
    const fromSnapshot = {
      title: cleanText(snap.title), category: cleanText(snap.category), format: snap.format, mode: snap.mode ?? null,
      overview: cleanText(snap.overview ?? null), overview_cached: Boolean(snap.overview_cached),
      sections: cleanDeep(snap.sections || []).map((s) => ({ ...s, title: cleanText(s.title) })),
      page_count: (snap.pages || []).length,
    };
    if (!row) {
      guard();
      await answer(guard().from('study_books').upsert({
        id: crypto.randomUUID(), user_id: user, source_sha256: hash, ...fromSnapshot, ready: false, deleted_at: null,
        source_object: sourceObject, origin_device_id: device.id, origin_device_name: device.name,
        updated_device_id: device.id, updated_device_name: device.name,
      }, { onConflict: 'user_id,source_sha256' }));
      row = await bookRow(user, hash);
      if (!row) throw new Error('Failed to create book record in cloud database.');
    } else if (row.deleted_at) {
      await answer(guard().from('study_books').update({ deleted_at: null, ready: false, source_object: sourceObject, ...fromSnapshot })
        .eq('id', row.id).eq('user_id', user));
      row = { ...row, deleted_at: null, ready: false, source_object: sourceObject, ...fromSnapshot };
    } else if (row.source_object !== sourceObject) {
      await answer(guard().from('study_books').update({ source_object: sourceObject }).eq('id', row.id).eq('user_id', user));
      row = { ...row, source_object: sourceObject };
    }
    const newUpload = !row.ready || forceSource;
    const title = snap.title;
    const savePosition = async () => {
      if (!snap.position) return;
      await answer(guard().rpc('study_save_position', {
        p_book_id: row.id, p_page_ordinal: snap.position.page, p_sentence_index: snap.position.sentence_index,
        p_updated_at: utcTime(snap.position.updated_at) || nowIso(), p_device_id: device.id, p_device_name: device.name,
      }));
    };
    const pageRow = (p) => ({ user_id: user, book_id: row.id, ordinal: p.ordinal, source_text: cleanText(p.text) });
    const scriptRow = (s) => ({
      book_id: row.id, page_ordinal: s.page_ordinal, mode: cloudScriptMode(s), script_text: cleanText(s.text),
      sentences: cleanDeep(s.sentences || []), updated_at: utcTime(s.updated_at || '1970-01-01 00:00:00'),
    });
    const pages = snap.pages || [];
    const scripts = snap.scripts || [];
    if (newUpload) {
      await savePosition();
      const from = Math.max(1, snap.position?.page || 1);
      const near = pages.filter((p) => p.ordinal >= from && p.ordinal <= from + 10);
      if (near.length) await answer(guard().from('study_pages').upsert(near.map(pageRow), { onConflict: 'user_id,book_id,ordinal' }));
      const nearScripts = scripts.filter((s) => s.page_ordinal >= from && s.page_ordinal <= from + 10);
      if (nearScripts.length) await answer(guard().rpc('study_save_scripts', { p_scripts: nearScripts.map(scriptRow) }));
      startTransfer(hash, 'upload', title);
      updateTransfer(hash, 'upload', 10, 'Requesting upload tokens…');
      const storage = guard().storage.from(BUCKET);
      const signed = await Promise.all(plan.part_names.map((name) => answer(storage.createSignedUploadUrl(`${user}/${name}`, { upsert: true }))));
      updateTransfer(hash, 'upload', 15, 'Uploading source file…');
      guard();
      await invoke('cloud_upload_signed', { bookId: entry.id, signedUrls: signed.map((s) => s.signedUrl) });
      sync.sourceOk.add(hash);
    }
    const pageBatches = batches(pages, 50);
    await inWaves(pageBatches.map((batch) => () => answer(guard().from('study_pages').upsert(batch.map(pageRow), { onConflict: 'user_id,book_id,ordinal' }))), 3,
      (waves) => {
        if (!newUpload) return;
        const done = Math.min(pages.length, waves * 50);
        updateTransfer(hash, 'upload', 70 + Math.floor((done / Math.max(1, pages.length)) * 15), `Saving pages: ${done} / ${pages.length}…`);
      });
    const narrated = (snap.narrated_pages || []).map((n) => ({ user_id: user, book_id: row.id, page_ordinal: n }));
    await inWaves(batches(narrated, 100).map((batch) => () => answer(guard().from('study_narrated_pages')
      .upsert(batch, { onConflict: 'user_id,book_id,page_ordinal', ignoreDuplicates: true }))), 3);
    await inWaves(batches(scripts, 150).map((batch) => () => answer(guard().rpc('study_save_scripts', { p_scripts: batch.map(scriptRow) }))), 2,
      (waves) => {
        if (!newUpload) return;
        const done = Math.min(scripts.length, waves * 150);
        updateTransfer(hash, 'upload', 85 + Math.floor((done / Math.max(1, scripts.length)) * 10), `Saving explanations: ${done} / ${scripts.length}…`);
      });
    const history = (snap.history || []).map((h) => ({
      user_id: user, book_id: row.id, id: h.id, category: cleanText(h.category), start_page: h.start_page, end_page: h.end_page,
      summary: cleanText(h.summary), completed_at: utcTime(h.completed_at),
    }));
    await inWaves(batches(history, 100).map((batch) => () => answer(guard().from('study_history')
      .upsert(batch, { onConflict: 'user_id,book_id,id', ignoreDuplicates: true }))), 3);
    await savePosition();
    const updatedAt = nowIso();
    const change = {
      ready: true, page_count: pages.length, updated_at: updatedAt, deleted_at: null, source_object: sourceObject,
      updated_device_id: device.id, updated_device_name: device.name,
    };
    if (row.title === DELETED_TITLE && snap.title && snap.title !== DELETED_TITLE) Object.assign(change, { title: fromSnapshot.title, category: fromSnapshot.category });
    if (!row.overview && snap.overview) change.overview = fromSnapshot.overview;
    if (!row.overview_cached && snap.overview_cached) Object.assign(change, { overview: fromSnapshot.overview, overview_cached: true });
    const mode = snap.mode || readStored(accountDataKey(`quillstead.ui-mode.${entry.id}`));
    if (mode) change.mode = mode;
    if ((snap.sections || []).length && (!(row.sections || []).length || lessonsOf(row.sections) < lessonsOf(snap.sections))) change.sections = fromSnapshot.sections;
    await answer(guard().from('study_books').update(change).eq('id', row.id).eq('user_id', user));
    dropReimport(hash);
    sync.signatures[hash] = signature;
    saveSignatures();
    sync.remoteVersions[row.id] = updatedAt;
    saveVersions();
    row = { ...row, ...change };
    if (newUpload) finishTransfer(hash, 'upload', `Synced “${title}”`, 'Ready on your other devices');
    return row;
  }

  // ---- Restoring a book -----------------------------------------------------------------------------

  async function remoteSnapshot(row) {
    const user = sync.account;
    const db = guard();
    const byBook = (table) => db.from(table).select('*').eq('user_id', user).eq('book_id', row.id);
    const [pages, scripts, history, narrated, position] = await Promise.all([
      readAll(() => byBook('study_pages').order('ordinal', { ascending: true })),
      readAll(() => byBook('study_scripts').order('page_ordinal', { ascending: true }).order('mode', { ascending: true })),
      readAll(() => byBook('study_history').order('completed_at', { ascending: true }).order('id', { ascending: true })),
      readAll(() => byBook('study_narrated_pages').order('page_ordinal', { ascending: true })),
      answer(byBook('study_positions').maybeSingle()),
    ]);
    const language = await answer(guard().from('study_preferences').select('value').eq('user_id', user)
      .eq('key', `book:${row.source_sha256}:language`).maybeSingle());
    let lang = {};
    try {
      lang = language?.value ? JSON.parse(language.value) : {};
    } catch (err) {
      lang = {};
    }
    return {
      source_sha256: row.source_sha256,
      title: row.title,
      category: row.category ?? '',
      format: row.format,
      mode: row.mode ?? null,
      output_language: lang?.preference || 'auto',
      source_language: lang?.source ?? null,
      overview: row.overview ?? null,
      overview_cached: Boolean(row.overview_cached),
      pages: pages.map((p) => ({ ordinal: p.ordinal, text: p.source_text ?? '' })),
      sections: Array.isArray(row.sections) ? row.sections : [],
      scripts: scripts.map(localCloudScript),
      position: position ? { page: position.page_ordinal, sentence_index: position.sentence_index, updated_at: position.updated_at ?? '' } : null,
      narrated_pages: narrated.map((n) => n.page_ordinal),
      history: history.map((h) => ({
        id: h.id, category: h.category ?? '', start_page: h.start_page, end_page: h.end_page, summary: h.summary ?? '', completed_at: h.completed_at ?? '',
      })),
    };
  }

  function restoreBook(row, localId, entry) {
    const key = `${sync.account}:${row.source_sha256}`;
    if (!sync.restores.has(key)) {
      const task = runRestore(row, localId, entry).finally(() => sync.restores.delete(key));
      sync.restores.set(key, task);
    }
    return sync.restores.get(key);
  }

  async function runRestore(row, localId, entry) {
    const account = sync.account;
    const epoch = sync.epoch;
    const stillOurs = () => {
      if (sync.account !== account || sync.epoch !== epoch || signedUser() !== account) throw new Error('Cloud restore stopped because the account changed.');
    };
    const hash = row.source_sha256;
    updateArriving(hash, 5, 'Fetching synced pages & scripts…');
    const snapshot = await remoteSnapshot(row);
    stillOurs();
    const { parts, expectedTotal } = sourceParts(row.source_object);
    let urls = null;
    try {
      if (await partsPresent(parts)) {
        const signed = await answer(guard().storage.from(BUCKET).createSignedUrls(parts, 300));
        urls = (signed || []).map((s) => s.signedUrl);
        if (urls.length !== parts.length || urls.some((u) => !u)) urls = null;
      }
    } catch (err) {
      if (err?.message === ACCOUNT_TEXT || err?.message === EPOCH_TEXT) throw err;
      urls = null;
    }
    stillOurs();
    const expectedPageCount = row.page_count || null;
    let id = localId;
    if (!urls) {
      if (localId !== null && localId !== undefined) {
        if (snapshot.pages.length) id = await invoke('cloud_restore_pages_only', { snapshot, expectedPageCount });
      } else if (snapshot.pages.length) {
        updateArriving(hash, 75, `Restoring ${snapshot.pages.length} synced pages…`);
        id = await invoke('cloud_restore_pages_only', { snapshot, expectedPageCount });
      } else {
        sync.waitingHashes.add(hash);
        throw new Error(`Waiting for “${row.title}” to finish syncing from your other device`);
      }
      sync.waitingHashes.add(hash);
      return id;
    }
    sync.waitingHashes.delete(hash);
    const download = async () => {
      startTransfer(hash, 'download', row.title);
      return invoke('cloud_download_signed', { snapshot, signedUrls: urls, expectedTotal, expectedPageCount });
    };
    if (localId !== null && localId !== undefined) {
      if (entry?.sourceAvailable) {
        try {
          id = await invoke('cloud_merge_book', { bookId: localId, snapshot });
        } catch (err) {
          log(`Merge failed, downloading instead: ${errText(err)}`);
          id = await download();
        }
      } else {
        id = await download();
      }
    } else {
      id = await download();
    }
    stillOurs();
    sync.remoteVersions[row.id] = row.updated_at;
    saveVersions();
    return id;
  }

  // ---- Deletions ------------------------------------------------------------------------------------

  async function flushDeletions() {
    const user = sync.account;
    for (const hash of hashList(deletedKey())) {
      const row = await bookRow(user, hash);
      if (row) {
        const db = guard();
        await answer(db.from('study_books').update({ deleted_at: nowIso() }).eq('id', row.id).eq('user_id', user));
        for (const table of ['study_pages', 'study_narrated_pages', 'study_history', 'study_positions']) {
          await answer(guard().from(table).delete().eq('user_id', user).eq('book_id', row.id));
        }
        await answer(guard().from('study_preferences').delete().eq('user_id', user).like('key', `book:${hash}:%`));
        const { parts } = sourceParts(row.source_object);
        if (parts.length) await answer(guard().storage.from(BUCKET).remove(parts));
        for (let round = 0; round < 1000; round += 1) {
          const listed = await answer(guard().storage.from(BUCKET).list(`${user}/${hash}/audio`, { limit: 1000 }));
          if (!listed || !listed.length) break;
          await answer(guard().storage.from(BUCKET).remove(listed.map((item) => `${user}/${hash}/audio/${item.name}`)));
        }
        await answer(guard().from('study_last_active').delete().eq('user_id', user).eq('source_sha256', hash));
        await answer(guard().from('study_books').update({
          title: DELETED_TITLE, category: 'Uncategorized', overview: null, overview_cached: false, sections: [], mode: null,
          source_object: '', page_count: 0, ready: false,
        }).eq('id', row.id).eq('user_id', user));
      }
      writeStored(deletedKey(), JSON.stringify(hashList(deletedKey()).filter((h) => h !== hash)));
    }
  }

  // ---- Narration clips ------------------------------------------------------------------------------

  async function syncBookAudio(entry, downloadOnly) {
    const user = sync.account;
    const hash = entry.snapshot.source_sha256;
    const prefix = `book:${hash}:audio:`;
    const cloud = await readAll(() => guard().from('study_preferences').select('key,value,updated_at').eq('user_id', user)
      .like('key', `${prefix}%`).order('key', { ascending: true }));
    const cloudKeys = new Set(cloud.map((row) => row.key));
    const local = await invoke('cloud_audio_list', { bookId: entry.id });
    const localKeys = new Set();
    for (const clip of local) localKeys.add(`${prefix}${await clipIdentity(clip)}`);
    let pending = false;
    if (!downloadOnly) {
      const missing = [];
      for (const clip of local) {
        const key = `${prefix}${await clipIdentity(clip)}`;
        if (!cloudKeys.has(key)) missing.push({ clip, key });
      }
      if (missing.length > 24) pending = true;
      const device = await thisDevice();
      for (const { clip, key } of missing.slice(0, 24)) {
        const bytes = await invoke('cloud_audio_read', { bookId: entry.id, entry: clip });
        await answer(guard().storage.from(BUCKET).upload(`${user}/${hash}/audio/${clip.audio_hash}.wav`, new Uint8Array(bytes),
          { contentType: 'audio/wav', upsert: true }));
        await answer(guard().rpc('study_save_preferences', {
          p_preferences: [{ key, value: JSON.stringify(clip), updated_at: nowIso() }], p_device_id: device.id, p_device_name: device.name,
        }));
      }
    }
    let page = 1;
    let sentence = 0;
    try {
      const checkpoint = await invoke('cloud_resume_checkpoint', { bookId: entry.id });
      page = Number(checkpoint?.page) || 1;
      sentence = Number(checkpoint?.sentence_index) || 0;
    } catch (err) {
      // the defaults stand
    }
    const candidates = [];
    for (const row of cloud) {
      let clip;
      try {
        clip = JSON.parse(row.value);
      } catch (err) {
        continue;
      }
      if (!clip || !isHash(clip.audio_hash) || !isHash(clip.sentence_hash)) continue;
      if (row.key !== `${prefix}${await clipIdentity(clip)}` || localKeys.has(row.key)) continue;
      candidates.push(clip);
    }
    candidates.sort((a, b) => Math.abs(a.page - page) - Math.abs(b.page - page)
      || Math.abs(a.sentence_index - sentence) - Math.abs(b.sentence_index - sentence));
    const limit = downloadOnly ? 8 : 24;
    if (candidates.length > limit) pending = true;
    for (const clip of candidates.slice(0, limit)) {
      const blob = await answer(guard().storage.from(BUCKET).download(`${user}/${hash}/audio/${clip.audio_hash}.wav`));
      const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
      if (sync.account !== user || signedUser() !== user) throw new Error('Cloud audio sync stopped because the account changed.');
      await invoke('cloud_audio_restore', { bookId: entry.id, entry: clip, bytes });
    }
    return pending;
  }

  // ---- The cycle --------------------------------------------------------------------------------------

  async function applyRowMode(row, id) {
    if (!row.mode) return;
    try {
      await invoke('set_book_study_mode', { bookId: id, mode: row.mode, startPage: 1 });
    } catch (err) {
      // the mode stays as it was here
    }
    try {
      writeStored(accountDataKey(`quillstead.ui-mode.${id}`), row.mode);
      const cached = (recentBooksCache || []).find((b) => String(b.id) === String(id));
      if (cached) cached.mode = row.mode;
    } catch (err) {
      // storage full: the back end keeps the mode
    }
  }
  const refreshProgress = (id) => {
    try {
      StudyNav.refreshProgress(id, true);
    } catch (err) {
      // progress marks repaint next time
    }
  };
  const reloadLibrary = async () => {
    await loadRecent();
    await loadHistory();
  };

  async function run() {
    if (sync.busy || !sync.account || !runtimeReady) return;
    sync.busy = true;
    sync.success = false;
    sync.lastError = '';
    sync.runningEpoch = sync.epoch;
    statusLine('Syncing your library…');
    const user = sync.account;
    let waitingRemote = false;
    let clipsPending = false;
    // A book that could not be saved to the account this cycle: the cycle is not a success.
    let unsaved = false;
    let arriving = [];
    try {
      guard();
      const restorePending = (await invoke('cloud_restore_required')) === true;
      if (restorePending) {
        showArriving(null, 'Restoring your library…');
      } else {
        await flushDeletions();
      }
      const rows = await readAll(() => guard().from('study_books').select('*').eq('user_id', user)
        .order('created_at', { ascending: true }).order('id', { ascending: true }));
      const live = rows.filter((row) => !row.deleted_at);
      const origins = {};
      for (const row of live) {
        origins[row.source_sha256] = {
          name: row.updated_device_name || row.origin_device_name || '',
          origin: row.origin_device_name || '',
          created: row.created_at,
          updated: row.updated_at,
        };
      }
      studyOrigins = origins;
      if (!sync.listed) {
        sync.listed = true;
        showArriving(live.filter((row) => row.title !== DELETED_TITLE), 'Checking which books are already on this device.');
      }

      const entries = [];
      for (const book of [...(recentBooksCache || [])]) {
        await yieldToPage();
        try {
          entries.push(await localEntry(book));
        } catch (err) {
          log(`Skipped a book whose digest failed: ${errText(err)}`);
        }
      }
      const byHash = new Map(entries.map((e) => [e.snapshot.source_sha256, e]));

      // Tombstones win over local copies, unless this computer re-imported the book.
      const deleted = new Set(rows.filter((row) => row.deleted_at).map((row) => row.source_sha256));
      const reimported = new Set(hashList(reimportKey()));
      let removed = 0;
      for (const entry of [...entries]) {
        const hash = entry.snapshot.source_sha256;
        if (!deleted.has(hash) || reimported.has(hash)) continue;
        const book = (recentBooksCache || []).find((b) => String(b.id) === String(entry.id)) || { id: entry.id };
        await ownRemove(book);
        delete sync.signatures[hash];
        entries.splice(entries.indexOf(entry), 1);
        byHash.delete(hash);
        removed += 1;
      }
      if (removed) {
        saveSignatures();
        await reloadLibrary();
        toast('A book deleted on another device was removed from this library.');
      }

      // New books first: a slow restore must not hold back another computer's import.
      const rowOf = new Map(rows.map((row) => [row.source_sha256, row]));
      for (const entry of entries) {
        const hash = entry.snapshot.source_sha256;
        const row = rowOf.get(hash);
        const readyLive = row && !row.deleted_at && row.ready && row.title !== DELETED_TITLE;
        if (!entry.sourceAvailable || readyLive) continue;
        if (!due(hash)) {
          unsaved = true;
          continue;
        }
        try {
          rowOf.set(hash, await uploadBook(entry, row || null));
          succeeded(hash);
        } catch (err) {
          if (err?.message === ACCOUNT_TEXT || err?.message === EPOCH_TEXT) throw err;
          quietFailure(hash, 'Cloud book could not be saved', err, 'upload');
          unsaved = true;
        }
      }

      arriving = live.filter((row) => row.title !== DELETED_TITLE && (!byHash.has(row.source_sha256) || !byHash.get(row.source_sha256).sourceAvailable));
      showArriving(arriving);

      for (const row of live) {
        if (row.title === DELETED_TITLE) continue;
        const hash = row.source_sha256;
        const entry = byHash.get(hash);
        if (!due(hash)) {
          if (!entry) waitingRemote = true;
          continue;
        }
        await yieldToPage();
        // A book uploaded earlier in this cycle carries its new time.
        const current = rowOf.get(hash) || row;
        if (entry && entry.sourceAvailable && sync.remoteVersions[row.id] === current.updated_at) continue;
        if (entry && entry.sourceAvailable && !row.ready) continue;
        try {
          const id = await restoreBook(row, entry ? entry.id : null, entry);
          guard();
          if (!entry) {
            await reloadLibrary();
            const book = (recentBooksCache || []).find((b) => String(b.id) === String(id)) || { id };
            const fresh = await localEntry(book);
            entries.push(fresh);
            byHash.set(hash, fresh);
            if (fresh.sourceAvailable) {
              arriving = arriving.filter((r) => r.source_sha256 !== hash);
              // The new copy is the cloud's: it is not uploaded back as a change of this computer.
              sync.signatures[hash] = fresh.digest;
              saveSignatures();
            }
            finishTransfer(hash, 'download', `Saved “${row.title}”`,
              fresh.sourceAvailable ? 'Ready to study' : 'Available pages are ready; the original file is syncing');
            window.dispatchEvent(new CustomEvent('brindlemoor:book-downloaded', { detail: { hash } }));
          } else {
            const fresh = await localEntry({ id: entry.id });
            Object.assign(entry, fresh);
            if (fresh.sourceAvailable) arriving = arriving.filter((r) => r.source_sha256 !== hash);
          }
          await applyRowMode(row, id);
          refreshProgress(id);
          if (byHash.get(hash)?.sourceAvailable) {
            sync.remoteVersions[row.id] = row.updated_at;
            saveVersions();
          }
          succeeded(hash);
        } catch (err) {
          if (err?.message === ACCOUNT_TEXT || err?.message === EPOCH_TEXT) throw err;
          if (!entry) waitingRemote = true;
          quietFailure(hash, `Waiting for “${row.title}”`, err, 'download');
        }
      }
      showArriving(arriving);

      const stillWaiting = Boolean(sync.lastError) || arriving.length > 0
        || live.some((row) => row.title !== DELETED_TITLE && !byHash.has(row.source_sha256) && !row.ready);
      if (restorePending && !stillWaiting) {
        await invoke('cloud_restore_completed');
      }

      // Changed books: upload what changed here since the last sync.
      for (const entry of entries) {
        const hash = entry.snapshot.source_sha256;
        const row = rowOf.get(hash);
        if (!row || row.deleted_at || !row.ready || row.title === DELETED_TITLE || !entry.sourceAvailable || !due(hash)) continue;
        let force = false;
        if (!sync.sourceOk.has(hash)) {
          try {
            if (await partsPresent(sourceParts(row.source_object).parts)) sync.sourceOk.add(hash);
            else {
              force = true;
              log(`Re-uploading the missing cloud copy of “${entry.snapshot.title}”`);
            }
          } catch (err) {
            if (err?.message === ACCOUNT_TEXT || err?.message === EPOCH_TEXT) throw err;
            log(`Could not check the cloud copy of “${entry.snapshot.title}”: ${errText(err)}`);
          }
        }
        try {
          if (!force && sync.signatures[hash] === entry.digest) {
            if (entry.lessonCount > lessonsOf(row.sections)) {
              const snap = await fullSnapshot(entry);
              if (lessonsOf(snap.sections) > lessonsOf(row.sections)) {
                const updatedAt = nowIso();
                await answer(guard().from('study_books').update({ sections: cleanDeep(snap.sections), updated_at: updatedAt })
                  .eq('id', row.id).eq('user_id', user));
                sync.remoteVersions[row.id] = updatedAt;
                saveVersions();
              }
            }
            continue;
          }
          await yieldToPage();
          rowOf.set(hash, await uploadBook(entry, row, force));
        } catch (err) {
          if (err?.message === ACCOUNT_TEXT || err?.message === EPOCH_TEXT) throw err;
          quietFailure(hash, 'Cloud book could not be saved', err, 'upload');
          unsaved = true;
        }
      }

      let status = '';
      if (sync.lastError) status = 'Cloud sync needs attention';
      else if (waitingRemote) status = 'Waiting for other device…';
      if (restorePending && stillWaiting) {
        showArriving(arriving, status || 'Syncing your library…');
        return;
      }

      try {
        await syncPreferences(entries, arriving.length === 0);
      } catch (err) {
        if (err?.message === ACCOUNT_TEXT || err?.message === EPOCH_TEXT) throw err;
        log(`Preferences could not sync; retrying quietly: ${errText(err)}`);
      }

      for (const entry of entries) {
        const hash = entry.snapshot.source_sha256;
        const row = rowOf.get(hash);
        if (!row || row.deleted_at || !row.ready) continue;
        if (!due(hash)) {
          clipsPending = true;
          continue;
        }
        try {
          if (await syncBookAudio(entry, false)) clipsPending = true;
        } catch (err) {
          if (err?.message === ACCOUNT_TEXT || err?.message === EPOCH_TEXT) throw err;
          clipsPending = true;
          backOff(hash);
          log(`Narration clips could not sync; retrying quietly: ${errText(err)}`);
        }
      }

      showArriving(arriving, status);
      sync.success = !sync.lastError && arriving.length === 0 && !clipsPending && !unsaved;
      if (clipsPending) setTimeout(() => queueCloudSync(), 1000);
      if (sync.success) {
        try {
          await invoke('backup_local_library');
        } catch (err) {
          log(`Library backup failed: ${errText(err)}`);
        }
      }
      statusLine(sync.success ? '✓ Synced to cloud (Ready on your other devices)' : status || 'Syncing your library…');
      sync.lastError = '';
    } catch (err) {
      const message = errText(err);
      log(`Cloud sync paused; retrying quietly: ${message}`);
      const fatal = isFatal(message);
      if (fatal) failTransfer(sync.activeTransfer?.hash, sync.activeTransfer?.direction, message);
      sync.success = false;
      statusLine(fatal ? 'Cloud sync needs attention' : 'Saved on this device · syncing when online');
      showArriving(null);
    } finally {
      sync.busy = false;
    }
  }

  // ---- Entry points -----------------------------------------------------------------------------------

  function startCloudSync() {
    const user = signedUser();
    if (!user || !authConfigured) return;
    listenForProgress();
    listenForClose();
    if (!sync.onlineListening) {
      sync.onlineListening = true;
      window.addEventListener('online', () => {
        if (sync.account) run();
      });
    }
    if (sync.account !== user) {
      studyOrigins = {};
      sync.account = user;
      loadAccountMaps();
    }
    clearInterval(sync.timer);
    run();
    sync.timer = setInterval(run, CYCLE_MS);
    startPositionTimers();
  }

  function queueCloudSync() {
    if (!sync.account) return;
    clearTimeout(sync.debounce);
    const attempt = () => {
      sync.debounce = null;
      if (sync.busy) {
        sync.debounce = setTimeout(attempt, 1000);
        return;
      }
      run();
    };
    sync.debounce = setTimeout(attempt, 2500);
  }

  function requestCloudSync() {
    if (!sync.account || !runtimeReady) {
      toast('Sign in to sync your library.');
      return;
    }
    toast(sync.busy ? 'Sync is already running.' : 'Syncing your library now.');
    queueCloudSync();
  }

  async function flushCloudSync() {
    if (!sync.account) return true;
    for (let i = 0; i < 80 && sync.busy; i += 1) await wait(100);
    if (sync.busy) return false;
    await run();
    await pushPosition();
    return sync.success;
  }

  async function queueCloudReimport(bookId) {
    try {
      const digest = await invoke('cloud_book_digest', { bookId });
      const hash = digest?.source_sha256;
      if (!hash) return;
      writeStored(deletedKey(), JSON.stringify(hashList(deletedKey()).filter((h) => h !== hash)));
      const queue = hashList(reimportKey());
      if (!queue.includes(hash)) writeStored(reimportKey(), JSON.stringify([...queue, hash]));
      sync.epoch += 1;
      queueCloudSync();
    } catch (err) {
      log(`Could not queue the re-import for the cloud: ${errText(err)}`);
    }
  }

  async function syncBookImmediately(bookId) {
    if (!sync.account || !runtimeReady || !signedUser()) return;
    let hash = null;
    try {
      const entry = await localEntry({ id: bookId });
      hash = entry.snapshot.source_sha256;
      const row = await bookRow(sync.account, hash);
      await uploadBook(entry, row, false);
      succeeded(hash);
      toast(`“${entry.snapshot.title}” is synced to your cloud account.`);
    } catch (err) {
      failTransfer(hash, 'upload', errText(err));
      log(`Could not sync the book now: ${errText(err)}`);
      queueCloudSync();
    }
  }

  function cloudBookStillDownloading(bookId) {
    const book = (recentBooksCache || []).find((b) => String(b.id) === String(bookId));
    return Boolean(book?.source_sha256 && sync.waitingHashes.has(book.source_sha256));
  }

  // Takes the place of the main script's removal: a signed-in learner's book is queued for deletion
  // from the account too.
  const ownRemove = removeLibraryBook;
  async function removeSyncedLibraryBook(book) {
    let queued = null;
    const user = signedUser();
    if (user) {
      let hash;
      try {
        hash = (await invoke('cloud_book_digest', { bookId: book.id }))?.source_sha256;
      } catch (err) {
        throw new Error('Could not prepare this book for cloud deletion. Please try again.');
      }
      if (!hash) throw new Error('Could not identify this book for cloud deletion. Please try again.');
      if (signedUser() === user) {
        try {
          const queue = hashList(deletedKey());
          if (!queue.includes(hash)) writeStored(deletedKey(), JSON.stringify([...queue, hash]));
          if (!hashList(deletedKey()).includes(hash)) throw new Error('not stored');
          sync.epoch += 1;
          queued = hash;
        } catch (err) {
          throw new Error('Could not queue cloud deletion. Please try again.');
        }
      }
    }
    await ownRemove(book);
    if (queued) queueCloudSync();
  }

  async function ensureCloudBookReady(bookId) {
    const user = signedUser();
    if (!user || !sync.account) return;
    if (user !== sync.account || !runtimeReady) throw new Error('Sign in again to restore this book.');
    let entry;
    try {
      entry = await localEntry({ id: bookId });
    } catch (err) {
      log(`Could not read the book before studying: ${errText(err)}`);
      return;
    }
    const hasPages = Number(entry.snapshot.page_count) > 0;
    const refresh = async () => {
      const hash = entry.snapshot.source_sha256;
      const row = await answer(backend().from('study_books').select('*').eq('user_id', user).eq('source_sha256', hash).maybeSingle());
      if (signedUser() !== user) throw new Error('The signed-in account changed.');
      if (!row) return;
      if (row.deleted_at) {
        if (!hasPages) throw new Error('This book was deleted in your account.');
        return;
      }
      if (!row.ready) {
        if (!hasPages) throw new Error('This book is still uploading from another device. Try again when the upload finishes.');
        return;
      }
      if (sync.remoteVersions[row.id] === row.updated_at) return;
      const id = await restoreBook(row, bookId, entry);
      if (row.mode) {
        writeStored(accountDataKey(`quillstead.ui-mode.${id}`), row.mode);
        const cached = (recentBooksCache || []).find((b) => String(b.id) === String(id));
        if (cached) cached.mode = row.mode;
      }
      refreshProgress(id);
    };
    if (hasPages) {
      try {
        await refresh();
      } catch (err) {
        log(`Could not refresh the cloud copy before studying: ${errText(err)}`);
      }
    } else {
      try {
        await refresh();
      } catch (err) {
        throw new Error(`Could not check the cloud copy: ${linkless(errText(err))}. Connect and try again before starting this book.`);
      }
      await loadRecent();
    }
    if ((await pullPosition(true)) === false) throw new Error('Your saved narration is still syncing. Try Resume again in a moment.');
    try {
      await syncBookAudio(entry, true);
    } catch (err) {
      log(`Narration clips could not arrive before studying: ${errText(err)}`);
    }
  }

  // ---- Synced preferences -------------------------------------------------------------------------------

  const SETTING_KEYS = ['quillstead.theme', 'quillstead.read-size', 'quillstead.motion', 'quillstead.page-turn',
    'quillstead.reader-layout.v2', 'quillstead.shelf-theme', 'quillstead.read-font', 'quillstead.read-lh',
    'quillstead.pause-hotkey', 'quillstead.quiz-goal', 'quillstead.quiz-silent', 'quillstead.book-style-default',
    'quillstead.captions', 'quillstead.speed', 'quillstead.cloud.voice', 'quillstead.cloud.ask-shortcut',
    'quillstead.interview-history.null', 'quillstead.interview-active.nobook'];
  const BOOK_KINDS = ['book-type', 'book-look', 'ui-mode', 'visual-charts', 'trail', 'notes', 'pins', 'quiz-history',
    'interview-history', 'interview-active', 'interview-profile'];
  const LANGUAGES = ['auto', 'en', 'hi', 'es', 'fr'];
  const metaKey = () => accountDataKey('quillstead.cloud.preference-meta');
  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch (err) {
      return undefined;
    }
  };
  const later = (a, b) => (timeOf(a) >= timeOf(b) ? a : b);
  const bump = (cloudTime) => new Date(Math.max(Date.now(), timeOf(cloudTime) + 1)).toISOString();

  // Results joined by id: a deletion mark always survives; between two live entries the cloud's wins.
  function mergeResults(localText, cloudText) {
    const local = parse(localText);
    const cloud = parse(cloudText);
    if (!Array.isArray(local) || !Array.isArray(cloud)) return null;
    const byId = new Map();
    for (const item of [...local, ...cloud]) {
      if (!item || item.id === undefined || item.id === null) continue;
      const held = byId.get(item.id);
      if (!held || item.deleted || !held.deleted) byId.set(item.id, item);
    }
    return JSON.stringify([...byId.values()].sort((a, b) => String(b.at ?? '').localeCompare(String(a.at ?? ''))));
  }

  // Two notes documents joined: by key, higher revision wins; Q&A and transcript are unions.
  function mergeNotes(localText, cloudText) {
    const local = parse(localText);
    const cloud = parse(cloudText);
    if (!local || !cloud || !Array.isArray(local.notes) || !Array.isArray(cloud.notes)) return null;
    const qaKey = (q) => `${q?.at}|${q?.q}|${q?.a}`;
    const byAt = (a, b) => String(a?.at ?? '').localeCompare(String(b?.at ?? ''));
    const notes = [];
    const index = new Map();
    for (const note of local.notes) {
      if (!note) continue;
      index.set(note.key, notes.length);
      notes.push({ ...note });
    }
    for (const note of cloud.notes) {
      if (!note) continue;
      if (!index.has(note.key)) {
        index.set(note.key, notes.length);
        notes.push({ ...note });
        continue;
      }
      const i = index.get(note.key);
      const held = notes[i];
      const qa = new Map();
      for (const entry of [...(held.qa || []), ...(note.qa || [])]) if (!qa.has(qaKey(entry))) qa.set(qaKey(entry), entry);
      const kept = Number(note.rev || 0) > Number(held.rev || 0) ? { ...note } : held;
      kept.qa = [...qa.values()].sort(byAt);
      notes[i] = kept;
    }
    const tKey = (t) => `${t?.k}|${t?.key}|${t?.at}|${t?.text}`;
    const transcript = new Map();
    for (const entry of [...(local.transcript || []), ...(cloud.transcript || [])]) if (!transcript.has(tKey(entry))) transcript.set(tKey(entry), entry);
    const extractions = { ...(cloud.extractions || {}) };
    for (const [key, value] of Object.entries(local.extractions || {})) {
      const theirs = extractions[key];
      if (!theirs || timeOf(value?.updatedAt) >= timeOf(theirs?.updatedAt)) extractions[key] = value;
    }
    const merged = { ...local, notes, transcript: [...transcript.values()].sort(byAt).slice(-4000) };
    if (local.extractions || cloud.extractions) merged.extractions = extractions;
    return JSON.stringify(merged);
  }

  // The notes panel and the pins read a book's stored value again after the sync changed it.
  // (notesForget would remove the stored notes themselves.)
  const dropCache = (kind, bookId) => {
    if (kind === 'notes') notesStore.delete(String(bookId));
    if (kind === 'pins') pinsStore.delete(String(bookId));
  };

  const withoutFp = (text) => {
    const value = parse(text);
    if (!value || typeof value !== 'object' || Array.isArray(value)) return text;
    const { fp, ...rest } = value;
    return JSON.stringify(rest);
  };
  // This computer's fingerprint of a book's notes and pins: its import time here.
  const localFp = (bookId) => String((recentBooksCache || []).find((b) => String(b?.id) === String(bookId))?.imported_at ?? '');
  const withFp = (text, bookId) => {
    const value = parse(text);
    if (!value || typeof value !== 'object' || Array.isArray(value)) return text;
    return JSON.stringify({ ...value, fp: localFp(bookId) });
  };

  function shelvesToHashes(text, hashOf) {
    const value = parse(text);
    if (!value || typeof value !== 'object') return null;
    const assign = {};
    for (const [book, shelf] of Object.entries(value.assign || {})) {
      const hash = hashOf.get(String(book));
      if (hash) assign[hash] = shelf;
    }
    const order = {};
    for (const [shelf, books] of Object.entries(value.order || {})) {
      order[shelf] = (Array.isArray(books) ? books : []).map((b) => hashOf.get(String(b))).filter(Boolean);
    }
    const sorted = Object.fromEntries(Object.keys(assign).sort().map((k) => [k, assign[k]]));
    return JSON.stringify({ v: 1, shelves: value.shelves ?? [], assign: sorted, order });
  }
  function shelvesToLocal(text, idOf) {
    const value = parse(text);
    if (!value || typeof value !== 'object' || value.v !== 1) return null;
    const assign = {};
    for (const [hash, shelf] of Object.entries(value.assign || {})) if (idOf.has(hash)) assign[idOf.get(hash)] = shelf;
    const order = {};
    for (const [shelf, hashes] of Object.entries(value.order || {})) {
      order[shelf] = (Array.isArray(hashes) ? hashes : []).filter((h) => idOf.has(h)).map((h) => idOf.get(h));
    }
    return JSON.stringify({ shelves: value.shelves ?? [], assign, order });
  }

  function isPlayingHere() {
    const states = ['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering', 'Paused(Narration)', 'Generating'];
    return activeStudyBook !== null && states.includes(currentState);
  }

  async function syncPreferences(entries, withShelves) {
    guard();
    const user = sync.account;
    const device = await thisDevice();
    const meta = readJson(metaKey(), {});
    const items = SETTING_KEYS.map((key) => ({ cloud: `setting:${key}`, local: accountDataKey(key), kind: 'setting', setting: key }));
    items.push({ cloud: 'display-name', local: `quillstead.display-name.${user}`, kind: 'display-name' });
    const hashOf = new Map(entries.map((e) => [String(e.id), e.snapshot.source_sha256]));
    const idOf = new Map(entries.map((e) => [e.snapshot.source_sha256, e.id]));
    for (const entry of entries) {
      const hash = entry.snapshot.source_sha256;
      items.push({ cloud: `book:${hash}:language`, kind: 'book-language', entry });
      items.push({ cloud: `book:${hash}:metadata`, kind: 'book-metadata', entry });
      items.push({ cloud: `book:${hash}:related-books`, kind: 'related-books', entry });
      for (const kind of BOOK_KINDS) items.push({ cloud: `book:${hash}:${kind}`, local: accountDataKey(`quillstead.${kind}.${entry.id}`), kind, entry });
    }
    if (withShelves) items.push({ cloud: 'shelves', local: accountDataKey('quillstead.shelves'), kind: 'shelves' });

    const rows = await readAll(() => guard().from('study_preferences').select('key,value,updated_at').eq('user_id', user).order('key', { ascending: true }));
    const cloudRows = new Map(rows.map((row) => [row.key, row]));
    const uploads = [];
    let applied = false;
    let metadataApplied = false;
    let markVoice = false;
    let markShortcut = false;
    const openNotesBook = typeof notesUi === 'object' && notesUi?.qa ? notesUi.qa.bookId ?? null : null;

    for (const item of items) {
      let localValue;
      if (item.kind === 'book-language') {
        try {
          localValue = JSON.stringify(await invoke('book_language', { bookId: item.entry.id }));
        } catch (err) {
          continue;
        }
      } else if (item.kind === 'book-metadata') {
        localValue = JSON.stringify({ title: item.entry.snapshot.title, category: item.entry.snapshot.category });
      } else if (item.kind === 'related-books') {
        try {
          const related = await invoke('get_related_study_books', { bookId: item.entry.id });
          const hashes = (related || []).map((id) => hashOf.get(String(id)));
          if (hashes.some((h) => !h)) continue;
          localValue = JSON.stringify(hashes.sort());
        } catch (err) {
          continue;
        }
      } else {
        const stored = readStored(item.local);
        localValue = stored === null || stored === undefined ? (item.kind === 'ui-mode' ? '' : undefined) : stored;
        if (item.kind === 'shelves' && localValue !== undefined) {
          localValue = shelvesToHashes(localValue, hashOf);
          if (localValue === null) continue;
        }
        if ((item.kind === 'notes' || item.kind === 'pins') && localValue !== undefined) localValue = withoutFp(localValue);
      }
      const cloud = cloudRows.get(item.cloud);
      const remembered = meta[item.cloud];
      let localTime = remembered?.updated_at || NEVER;
      if (remembered && localValue !== undefined && remembered.value !== localValue) localTime = nowIso();
      let cloudTime = cloud?.updated_at || NEVER;
      const value = localValue === undefined ? null : parse(localValue);
      if ((item.kind === 'interview-active' || item.kind === 'interview-profile' || item.setting === 'quillstead.interview-active.nobook') && value?.savedAt) {
        localTime = later(value.savedAt, localTime);
      }
      if (item.kind === 'book-look' && value) {
        if (value.changed_at) localTime = later(value.changed_at, localTime);
        const cloudLook = cloud ? parse(cloud.value) : null;
        if (cloud && value.automatic === false && !value.changed_at && !remembered && !(cloudLook && cloudLook.automatic === false)) localTime = bump(cloudTime);
      }
      if (item.setting === 'quillstead.cloud.ask-shortcut' && cloud) {
        const keys = parse(cloud.value);
        if (isMacDesktop && Array.isArray(keys) && keys.length === 1 && [0x10, 0x11, 0x12].includes(keys[0])) continue;
        if (!Array.isArray(keys) || keys.length !== 1) {
          localTime = bump(cloudTime);
          cloudTime = NEVER;
        }
      }
      if (item.setting === 'quillstead.pause-hotkey' && cloud) {
        const keys = parse(cloud.value);
        if (!Array.isArray(keys) || keys.length !== 1 || !/^(Space|F([1-9]|1[0-2]))$/.test(String(keys[0]))) {
          localTime = bump(cloudTime);
          cloudTime = NEVER;
        }
      }
      if (item.kind === 'notes' && openNotesBook !== null && String(openNotesBook) === String(item.entry.id)) continue;

      if (cloud && localValue !== undefined && localValue !== '' && cloud.value !== localValue) {
        const history = item.kind === 'quiz-history' || item.kind === 'interview-history' || item.setting === 'quillstead.interview-history.null';
        if (history) {
          const merged = mergeResults(localValue, cloud.value);
          if (merged !== null) {
            localValue = merged;
            writeStored(item.local, merged);
            if (merged !== cloud.value) localTime = bump(cloudTime);
          }
        } else if (item.kind === 'notes') {
          const both = !remembered || (remembered.value !== localValue && remembered.value !== cloud.value);
          if (both) {
            const merged = mergeNotes(localValue, cloud.value);
            if (merged !== null) {
              localValue = merged;
              localTime = bump(cloudTime);
              writeStored(item.local, withFp(merged, item.entry.id));
              dropCache('notes', item.entry.id);
            }
          }
        }
      }

      const cloudWins = cloud && (localValue === undefined || localValue === '' || timeOf(cloudTime) > timeOf(localTime));
      if (cloudWins) {
        if (cloud.value === localValue) {
          meta[item.cloud] = { value: cloud.value, updated_at: cloud.updated_at };
          continue;
        }
        let ok = true;
        const incoming = parse(cloud.value);
        if (item.kind === 'book-language') {
          if (!incoming || !LANGUAGES.includes(incoming.preference) || isPlayingHere()) ok = false;
          else await invoke('set_book_language', { bookId: item.entry.id, language: incoming.preference });
        } else if (item.kind === 'book-metadata') {
          if (!incoming || typeof incoming.title !== 'string' || !incoming.title || typeof incoming.category !== 'string') ok = false;
          else {
            await invoke('save_book_metadata', { bookId: item.entry.id, title: incoming.title, category: incoming.category });
            item.entry.snapshot.title = incoming.title;
            item.entry.snapshot.category = incoming.category;
            metadataApplied = true;
          }
        } else if (item.kind === 'related-books') {
          if (!Array.isArray(incoming) || incoming.some((h) => !idOf.has(h))) ok = false;
          else await invoke('set_related_study_books', { bookId: item.entry.id, related: incoming.map((h) => idOf.get(h)) });
        } else {
          let text = cloud.value;
          if (item.kind === 'shelves') text = shelvesToLocal(text, idOf);
          if (text === null) ok = false;
          else {
            if (item.kind === 'notes' || item.kind === 'pins') text = withFp(text, item.entry.id);
            writeStored(item.local, text);
            if (item.kind === 'ui-mode' && text) {
              invoke('set_book_study_mode', { bookId: item.entry.id, mode: text, startPage: 1 }).catch(() => {});
              const cached = (recentBooksCache || []).find((b) => String(b.id) === String(item.entry.id));
              if (cached) cached.mode = text;
            }
            if (item.setting === 'quillstead.cloud.voice') markVoice = true;
            if (item.setting === 'quillstead.cloud.ask-shortcut') markShortcut = true;
            if (item.kind === 'notes' || item.kind === 'pins') dropCache(item.kind, item.entry.id);
          }
        }
        if (ok) {
          applied = true;
          meta[item.cloud] = { value: cloud.value, updated_at: cloud.updated_at };
        }
      } else if (localValue !== undefined) {
        meta[item.cloud] = { value: localValue, updated_at: localTime };
        if (!cloud || timeOf(localTime) > timeOf(cloud.updated_at)) uploads.push({ key: item.cloud, value: localValue, updated_at: localTime });
      }
    }
    for (const batch of batches(uploads, 100)) {
      await answer(guard().rpc('study_save_preferences', { p_preferences: batch, p_device_id: device.id, p_device_name: device.name }));
    }
    writeStored(metaKey(), JSON.stringify(meta));

    if (markVoice && !['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering'].includes(currentState)) {
      const voice = parse(readStored(accountDataKey('quillstead.cloud.voice'))) ?? readStored(accountDataKey('quillstead.cloud.voice'));
      const select = document.getElementById('voiceSelect');
      if (select && [...select.options].some((o) => o.value === String(voice))) {
        try {
          await invoke('set_voice', { voice });
          select.value = String(voice);
          syncRpVoice();
          syncVoiceGrid();
        } catch (err) {
          log(`Could not restore the saved voice: ${errText(err)}`);
        }
      }
    }
    if (markShortcut && !rebinding && !['Ducked', 'Listening', 'Answering'].includes(currentState)) {
      const keys = parse(readStored(accountDataKey('quillstead.cloud.ask-shortcut')));
      const valid = Array.isArray(keys) && keys.length === 1 && Number.isInteger(keys[0]) && keys[0] >= 1 && keys[0] <= 255;
      // A key that is already the pause key stays as it is here.
      const isPause = valid && sameCombo([keyName(keys[0])], pauseKeys);
      if (valid && !isPause) {
        try {
          await invoke('rebind_hotkey', { firstVk: keys[0], secondVk: 0 });
          showHotkeys([keys[0], 0]);
          syncHotkeyHints();
        } catch (err) {
          log(`Could not restore the saved shortcut: ${errText(err)}`);
        }
      }
    }
    if (metadataApplied) await reloadLibrary();
    if (applied) {
      applySyncedPreferences();
      renderAccount();
      if (entries.length) {
        if (withShelves) shelvesLoad();
        renderLibraryBooks();
      }
    }
  }

  // ---- Reading position --------------------------------------------------------------------------------

  const position = {
    pushedKey: '',
    pushTimer: null,
    pullTimer: null,
    pushTask: null,
    pushAgain: false,
    pullTask: null,
    pullAgainForced: false,
    pendingPause: false,
    closeListening: false,
  };
  const seenKey = () => `quillstead.cloud.last-active-seen.${sync.account}`;
  const readSeen = () => {
    try {
      return window.localStorage.getItem(seenKey()) || '';
    } catch (err) {
      return '';
    }
  };
  const writeSeen = (value) => {
    try {
      window.localStorage.setItem(seenKey(), value);
    } catch (err) {
      // seen again next time
    }
  };

  function pushPosition() {
    if (position.pushTask) {
      position.pushAgain = true;
      return position.pushTask;
    }
    position.pushTask = (async () => {
      try {
        do {
          position.pushAgain = false;
          await pushOnce();
        } while (position.pushAgain);
      } finally {
        position.pushTask = null;
      }
    })();
    return position.pushTask;
  }

  async function pushOnce() {
    const user = sync.account;
    if (!user || !runtimeReady || activeStudyBook === null || activeStudyBook === undefined || signedUser() !== user) return;
    const book = (recentBooksCache || []).find((b) => String(b.id) === String(activeStudyBook));
    const hash = book?.source_sha256;
    if (!hash) return;
    let checkpoint;
    try {
      checkpoint = await invoke('cloud_resume_checkpoint', { bookId: book.id });
    } catch (err) {
      return;
    }
    const page = Math.max(1, Number(checkpoint?.page) || Number(activePage) || 1);
    const sentence = Math.max(0, Number(checkpoint?.sentence_index) || 0);
    const script = checkpoint?.script || null;
    const mode = script ? cloudScriptMode(script) : '';
    const key = `${hash}:${page}:${sentence}:${mode}:${script?.updated_at ?? ''}`;
    if (key === position.pushedKey) {
      position.pendingPause = false;
      return;
    }
    try {
      const db = guardPosition(user);
      const row = await answer(db.from('study_books').select('id').eq('user_id', user).eq('source_sha256', hash).is('deleted_at', null).maybeSingle());
      if (!row) return;
      if (!script || Number(script.page_ordinal) !== page || !Array.isArray(script.sentences) || sentence >= script.sentences.length) return;
      const device = await thisDevice();
      await answer(guardPosition(user).rpc('study_save_scripts', {
        p_scripts: [{
          book_id: row.id, page_ordinal: script.page_ordinal, mode, script_text: cleanText(script.text),
          sentences: cleanDeep(script.sentences), updated_at: utcTime(script.updated_at || '1970-01-01 00:00:00'),
        }],
      }));
      await answer(guardPosition(user).from('study_books').update({ mode: String(script.mode).split('@')[0] }).eq('id', row.id).eq('user_id', user));
      const now = nowIso();
      await answer(guardPosition(user).rpc('study_save_preferences', {
        p_preferences: [{ key: `book:${hash}:resume`, value: JSON.stringify({ page, sentence, mode, updatedAt: now }), updated_at: now }],
        p_device_id: device.id, p_device_name: device.name,
      }));
      await answer(guardPosition(user).rpc('study_save_position', {
        p_book_id: row.id, p_page_ordinal: page, p_sentence_index: sentence, p_updated_at: now, p_device_id: device.id, p_device_name: device.name,
      }));
      try {
        await answer(guardPosition(user).rpc('study_save_last_active', {
          p_source_sha256: hash, p_page_ordinal: page, p_sentence_index: sentence, p_device_id: device.id, p_updated_at: now, p_device_name: device.name,
        }));
      } catch (err) {
        log(`Could not save the reading position; will retry: ${errText(err)}`);
        return;
      }
      position.pushedKey = key;
      position.pendingPause = false;
      writeSeen(now);
    } catch (err) {
      log(`Could not save the reading position; will retry: ${errText(err)}`);
    }
  }

  // The position work checks the account, not the cycle's epoch.
  function guardPosition(user) {
    if (!runtimeReady || signedUser() !== user || sync.account !== user) throw new Error(ACCOUNT_TEXT);
    return backend();
  }

  // Answers false when the position waits for its exact script, true or undefined otherwise.
  function pullPosition(force = false) {
    if (position.pullTask) {
      if (!force) return position.pullTask;
      return position.pullTask.then(() => pullPosition(true));
    }
    position.pullTask = pullOnce(force).finally(() => {
      position.pullTask = null;
    });
    return position.pullTask;
  }

  async function pullOnce(force) {
    const user = sync.account;
    if (!user || !runtimeReady || signedUser() !== user) return true;
    try {
      const row = await answer(guardPosition(user).from('study_last_active').select('*').eq('user_id', user).maybeSingle());
      if (!row) return true;
      const seen = readSeen();
      if (seen && (timeOf(seen) > timeOf(row.updated_at) || (timeOf(seen) === timeOf(row.updated_at) && !force))) return true;
      const device = await thisDevice();
      if (row.device_id && row.device_id === device.id) {
        writeSeen(row.updated_at);
        return true;
      }
      if (isPlayingHere()) return true;
      const book = (recentBooksCache || []).find((b) => b?.source_sha256 === row.source_sha256);
      if (!book) return true;
      const count = Number(book.page_count) || 0;
      const wanted = Math.max(1, Number(row.page_ordinal) || 1);
      const page = count ? Math.min(wanted, count) : wanted;
      const sentence = Math.max(0, Number(row.sentence_index) || 0);
      const cloudBook = await answer(guardPosition(user).from('study_books').select('id,mode').eq('user_id', user)
        .eq('source_sha256', row.source_sha256).is('deleted_at', null).maybeSingle());
      const resume = await answer(guardPosition(user).from('study_preferences').select('value,updated_at').eq('user_id', user)
        .eq('key', `book:${row.source_sha256}:resume`).maybeSingle());
      let exact = null;
      if (resume) {
        const item = parse(resume.value);
        if (item && Number(item.page) === page && Number(item.sentence) === Number(row.sentence_index) && timeOf(item.updatedAt) === timeOf(row.updated_at)) {
          exact = item.mode;
        } else {
          return false;
        }
      }
      let applied = false;
      const baseMode = cloudBook?.mode;
      if (cloudBook && (exact || baseMode)) {
        let lang = 'en';
        try {
          lang = (await invoke('book_language', { bookId: book.id }))?.output || 'en';
        } catch (err) {
          lang = 'en';
        }
        const suffix = lang && lang !== 'en' ? `@${lang}` : '';
        let query = guardPosition(user).from('study_scripts').select('page_ordinal,mode,script_text,sentences,updated_at')
          .eq('user_id', user).eq('book_id', cloudBook.id).eq('page_ordinal', page);
        if (exact) query = query.eq('mode', exact);
        else if (TEACHING_MODES.includes(baseMode)) query = query.like('mode', `${baseMode}${suffix}@teach${baseMode === 'live_tutor_v1' ? 8 : TEACHING_REVISION}:%`);
        else query = query.eq('mode', `${baseMode}${suffix}`);
        const found = await answer(query.order('updated_at', { ascending: false }).limit(1));
        const script = found?.[0];
        if (script && Array.isArray(script.sentences) && sentence < script.sentences.length) {
          const local = localCloudScript(script);
          await invoke('cloud_apply_resume_script', { bookId: book.id, script: local });
          writeStored(accountDataKey(`quillstead.ui-mode.${book.id}`), local.mode.split('@')[0]);
          applied = true;
        }
      }
      if (!applied) return false;
      await invoke('cloud_apply_last_active', { bookId: book.id, page, sentenceIndex: sentence });
      writeSeen(row.updated_at);
      position.pushedKey = `${row.source_sha256}:${page}:${sentence}`;
      position.pendingPause = false;
      await loadRecent();
      renderContinue();
      return true;
    } catch (err) {
      log(`Could not read the latest reading position; will retry: ${errText(err)}`);
      return true;
    }
  }

  function pushLastActiveNow() {
    position.pendingPause = true;
    return pushPosition();
  }

  async function listenForClose() {
    if (position.closeListening) return;
    const off = await listen('study:window-closing', () => pushLastActiveNow());
    if (off) position.closeListening = true;
    else log('Could not register close checkpoint listener');
  }

  function startPositionTimers() {
    position.pushedKey = '';
    clearInterval(position.pushTimer);
    clearInterval(position.pullTimer);
    pullPosition(false);
    position.pushTimer = setInterval(() => {
      if (isPlayingHere() || position.pendingPause) pushPosition();
    }, 3000);
    position.pullTimer = setInterval(() => {
      if (document.visibilityState === 'visible' && !isPlayingHere()) pullPosition(false);
    }, 15000);
  }

  const pullWhenSeen = () => {
    if (sync.account && document.visibilityState === 'visible') pullPosition(false);
  };
  window.addEventListener('focus', pullWhenSeen);
  document.addEventListener('visibilitychange', pullWhenSeen);
  window.addEventListener('brindlemoor:book-downloaded', () => {
    if (sync.account) pullPosition(false);
  });
  listenForProgress();

  removeLibraryBook = removeSyncedLibraryBook; // eslint-disable-line no-func-assign
  return {
    startCloudSync, queueCloudSync, requestCloudSync, flushCloudSync, queueCloudReimport, syncBookImmediately,
    ensureCloudBookReady, cloudBookStillDownloading, pushLastActiveNow,
    // The sync's own rules and its card, for the page's tests and the views that show its state.
    studyCloudSync: {
      state: sync, position, sourceParts, cloudScriptMode, localCloudScript, isFatal, userMessage, backoffDelay, cleanText, utcTime,
      clipIdentity, mergeResults, mergeNotes, due, backOff, quietFailure, startTransfer, updateTransfer, finishTransfer, failTransfer, onProgress, showArriving,
      run, pullPosition,
    },
  };

})();
