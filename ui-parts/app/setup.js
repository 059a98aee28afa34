// Updates and first-launch voice setup. Updates: the shell's updater is asked in the background for
// a newer signed version; the pills and the update sheet offer it, and installing it downloads,
// installs and relaunches. Voice setup: on first launch, before the study space opens, the missing
// voice and speech-recognition files are downloaded by the back end with live progress, the time
// left and a plain explanation when something stops it. Without an updater or without the model
// commands the page behaves as if neither existed.

// ---- Sizes and times -------------------------------------------------------------------------

function distMB(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1e9) return `${(b / 1e9).toFixed(2)} GB`;
  if (b >= 1e8) return `${Math.round(b / 1e6)} MB`;
  if (b >= 1e6) return `${(b / 1e6).toFixed(1)} MB`;
  return `${Math.max(0, Math.round(b / 1000))} KB`;
}

function distEta(seconds) {
  const s = Number(seconds);
  if (!(Number.isFinite(s) && s > 0)) return '';
  if (s < 50) return 'less than a minute left';
  const m = Math.round(s / 60);
  if (m < 60) return `about ${m} min left`;
  return `about ${Math.round(m / 6) / 10} h left`;
}

// ---- Update state ------------------------------------------------------------------------------

const dist = {
  update: null,
  checking: false,
  installing: false,
  version: null,
  timer: null,
  failed: false,
  channel: null,
};

const updaterBridge = () => window.__BRINDLEMOOR__?.updater;
const isStoreBuild = () => dist.channel === 'store' || String(QUILLSTEAD.DISTRIBUTION || '').toLowerCase() === 'store';
const updaterUsable = () => !isStoreBuild() && typeof updaterBridge()?.check === 'function';
const bookBeingStudied = () => Boolean(activeStudyBook) && runtimeReady;
const updatePills = () => [...document.querySelectorAll('[data-update-pill]')];

async function appVersion() {
  if (dist.version === null) {
    try {
      dist.version = String((await window.__BRINDLEMOOR__?.app?.getVersion?.()) || '');
    } catch (err) {
      dist.version = '';
    }
  }
  return dist.version || QUILLSTEAD.APP_VERSION || '';
}

function paintPills(label) {
  for (const pill of updatePills()) {
    const shown = Boolean(dist.update) && !isStoreBuild();
    showEl(pill, shown);
    if (!shown) continue;
    if (dist.installing) {
      pill.textContent = label;
      pill.disabled = true;
      pill.classList.add('is-busy');
    } else {
      pill.textContent = pill.dataset.updatePill === 'compact' ? 'Update' : `Update available · ${dist.update.version}`;
      pill.title = `Brindlemoor ${dist.update.version} is ready. Click to update and restart.`;
      pill.disabled = false;
      pill.classList.remove('is-busy');
    }
  }
}

function forgetUpdate() {
  dist.update = null;
  dist.failed = false;
  dist.installing = false;
  paintPills();
  $('updCheckBtn').textContent = 'Check for updates';
}

function friendlyUpdateError(err) {
  const message = errorText(err ?? '');
  const lower = message.toLowerCase();
  if (navigator.onLine === false || /network|dns|connect|time out|timed out|timeout|offline|request/.test(lower)) {
    return {
      title: 'You’re offline',
      text: 'Brindlemoor couldn’t reach the update server. Check your internet connection and try again. Your books and notes are safe.',
    };
  }
  if (/signature|pubkey|verify/.test(lower)) {
    return {
      title: 'This update couldn’t be verified',
      text: 'For your safety it wasn’t installed. Try again later; if it keeps happening, download the latest version from the Brindlemoor website.',
    };
  }
  if (/permission|access is denied|elevat|admin/.test(lower)) {
    return {
      title: 'Windows blocked the installer',
      text: 'Allow the installer when Windows asks, or close Brindlemoor and run the latest setup from the website.',
    };
  }
  return {
    title: 'The update didn’t install',
    text: `Try again in a moment. Your books and notes are safe.${message ? ` (${message.slice(0, 140)})` : ''}`,
  };
}

// A consumed or failed handle is never reused: check again first. Answers false when nothing is
// offered any more (the update is then forgotten).
async function recheckUpdate() {
  const update = await updaterBridge().check({ timeout: 30000 });
  if (!update) {
    forgetUpdate();
    return false;
  }
  dist.update = update;
  dist.failed = false;
  return true;
}

async function pauseForUpdate() {
  if (!bookBeingStudied()) return;
  try {
    await invoke('pause');
  } catch (err) {
    // an install goes on without the pause
  }
}

// ---- Quick install from the pills ----------------------------------------------------------------

async function quickInstall() {
  if (!dist.update || dist.installing) return;
  dist.installing = true;
  paintPills('Updating…');
  try {
    if (dist.failed && !(await recheckUpdate())) return;
    await pauseForUpdate();
    let total = 0;
    let received = 0;
    await dist.update.downloadAndInstall((event) => {
      if (event?.event === 'Started') total = Number(event.data?.contentLength) || 0;
      else if (event?.event === 'Progress') {
        received += Number(event.data?.chunkLength) || 0;
        paintPills(total > 0 ? `Updating ${Math.min(99, Math.round((received / total) * 100))}%` : 'Updating…');
      } else if (event?.event === 'Finished') paintPills('Installing…');
    });
    paintPills('Restarting…');
    try {
      await window.__BRINDLEMOOR__.process.relaunch();
    } catch (err) {
      dbg(`Relaunch failed: ${errorText(err)}`);
      paintPills('Restart to finish');
    }
  } catch (err) {
    dbg(`Update install failed: ${errorText(err)}`);
    dist.installing = false;
    dist.failed = true;
    paintPills();
    await openUpdateSheet();
    showUpdateError(err);
  }
}

// ---- The update sheet ----------------------------------------------------------------------------

function releaseDate(text) {
  if (typeof text !== 'string' || !text) return null;
  const iso = text.replace(' ', 'T').replace(/ ?\+00:00$/, 'Z');
  const date = new Date(iso);
  return Number.isFinite(date.getTime()) ? date : null;
}

function renderReleaseNotes(body) {
  const box = $('updNotes');
  box.replaceChildren();
  const lines = String(body ?? '').split('\n').map((line) => line.trim()).filter((line) => line).slice(0, 14);
  if (lines.length === 0) {
    const p = document.createElement('p');
    p.textContent = 'Fixes and improvements.';
    box.append(p);
    return;
  }
  let list = null;
  for (const line of lines) {
    const heading = /^#{1,6}\s+(.*)$/.exec(line);
    const item = /^[-*•]\s+(.*)$/.exec(line);
    if (item) {
      if (!list) {
        list = document.createElement('ul');
        box.append(list);
      }
      const li = document.createElement('li');
      li.textContent = item[1].replaceAll('**', '');
      list.append(li);
      continue;
    }
    list = null;
    const el = document.createElement(heading ? 'h3' : 'p');
    el.textContent = heading ? heading[1] : line.replaceAll('**', '');
    box.append(el);
  }
}

function setSheetState(state) {
  const sheet = $('updateOverlay');
  sheet.dataset.state = state;
  const busy = state === 'installing' || state === 'restarting';
  showEl($('updProgress'), busy);
  showEl($('updError'), state === 'error');
  showEl($('updNotes'), state !== 'error');
  for (const id of ['updLater', 'updClose', 'updInstall']) $(id).disabled = busy;
  $('updInstall').textContent =
    state === 'error' ? 'Try again' : state === 'restarting' ? 'Restarting…' : state === 'installing' ? 'Installing…' : 'Install and restart';
  $('updEyebrow').textContent = state === 'error' ? 'Update paused' : state === 'restarting' ? 'Almost done' : 'Update available';
  const speaking = /^(narrating|answering|listening)/i.test(String(currentState || ''));
  showEl($('updWarn'), state === 'ready' && bookBeingStudied() && speaking);
}

// The control the sheet was opened from, given the focus back as the sheet closes.
let updateSheetOpener = null;

async function openUpdateSheet() {
  const update = dist.update;
  if (!update) return;
  if (!isShown($('updateOverlay'))) updateSheetOpener = focusOpener();
  $('updTitle').textContent = `Brindlemoor ${update.version}`;
  const date = releaseDate(update.date);
  const released = date
    ? ` · released ${date.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' })}`
    : '';
  const current = await appVersion();
  $('updMeta').textContent = current ? `You have ${current}${released}` : `A newer version${released}`;
  renderReleaseNotes(update.body);
  setSheetState('ready');
  showEl($('updateOverlay'));
  setTimeout(() => $('updInstall').focus(), 30);
}

function closeUpdateSheet() {
  if (dist.installing) return;
  hideUpdateSheet();
}

function hideUpdateSheet() {
  hideEl($('updateOverlay'));
  const opener = updateSheetOpener;
  updateSheetOpener = null;
  giveFocusBack(opener);
}

function showUpdateError(err) {
  const { title, text } = friendlyUpdateError(err);
  $('updErrTitle').textContent = title;
  $('updErrText').textContent = text;
  setSheetState('error');
}

function paintInstall(received, total, startedAt) {
  const percent = total > 0 ? Math.min(100, Math.round((received / total) * 100)) : 0;
  const fill = $('updFill');
  fill.style.width = total > 0 ? `${percent}%` : '18%';
  $('updBar').classList.toggle('indeterminate', !(total > 0));
  $('updStats').textContent =
    total > 0 ? `Downloading ${distMB(received)} of ${distMB(total)}` : received > 0 ? `Downloading ${distMB(received)}` : 'Starting download…';
  const seconds = (Date.now() - startedAt) / 1000;
  const rate = received / Math.max(seconds, 0.2);
  const left = total > received && seconds > 1.5 && rate > 0 ? distEta((total - received) / rate) : '';
  $('updPct').textContent = `${percent}%${left ? ` · ${left}` : ''}`;
}

async function installFromSheet() {
  if (!dist.update || dist.installing) return;
  dist.installing = true;
  setSheetState('installing');
  paintPills('Updating…');
  const startedAt = Date.now();
  paintInstall(0, 0, startedAt);
  try {
    if (dist.failed) {
      $('updStats').textContent = 'Checking the update again…';
      if (!(await recheckUpdate())) {
        hideUpdateSheet();
        $('updCheckStatus').textContent = 'No update is currently available.';
        return;
      }
    }
    await pauseForUpdate();
    let total = 0;
    let received = 0;
    await dist.update.downloadAndInstall((event) => {
      if (event?.event === 'Started') {
        total = Number(event.data?.contentLength) || 0;
        paintInstall(received, total, startedAt);
      } else if (event?.event === 'Progress') {
        received += Number(event.data?.chunkLength) || 0;
        paintInstall(received, total, startedAt);
        paintPills(total > 0 ? `Updating ${Math.min(99, Math.round((received / total) * 100))}%` : 'Updating…');
      } else if (event?.event === 'Finished') {
        received = total;
        $('updStats').textContent = 'Download complete. Verifying and installing…';
        $('updPct').textContent = '';
        $('updFill').style.width = '100%';
        $('updBar').classList.remove('indeterminate');
      }
    });
    setSheetState('restarting');
    $('updStats').textContent = 'Installed. Restarting Brindlemoor…';
    $('updPct').textContent = '';
    paintPills('Restarting…');
    try {
      await window.__BRINDLEMOOR__.process.relaunch();
    } catch (err) {
      dbg(`Relaunch failed: ${errorText(err)}`);
    }
  } catch (err) {
    dbg(`Update install failed: ${errorText(err)}`);
    dist.installing = false;
    dist.failed = true;
    paintPills();
    showUpdateError(err);
  }
}

// ---- Checking --------------------------------------------------------------------------------

async function distCheck(manual = false) {
  if (dist.checking || dist.installing) return;
  const status = $('updCheckStatus');
  if (isStoreBuild()) {
    if (manual) status.textContent = 'Updates for this copy come from the Microsoft Store automatically.';
    return;
  }
  if (!updaterUsable()) {
    if (manual) {
      status.textContent = 'Automatic updates aren’t available in this build. Get the latest version from the Brindlemoor website.';
    }
    return;
  }
  dist.checking = true;
  const button = $('updCheckBtn');
  if (manual) {
    button.disabled = true;
    button.textContent = 'Checking…';
    status.textContent = 'Looking for a new version…';
  }
  try {
    const update = await updaterBridge().check({ timeout: 30000 });
    dist.update = update || null;
    dist.failed = false;
    paintPills();
    if (update) status.textContent = `Brindlemoor ${update.version} is ready to install.`;
    else if (manual) {
      const time = new Date().toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
      status.textContent = `You’re up to date. Checked ${time}.`;
    }
    writeStored('quillstead.update-checked', Date.now());
    if (update && manual) openUpdateSheet();
  } catch (err) {
    dbg(`Update check failed: ${errorText(err)}`);
    if (manual) {
      status.textContent = navigator.onLine === false
        ? 'You’re offline. Connect to the internet and check again.'
        : 'Couldn’t check for updates right now. Try again in a little while.';
    }
  } finally {
    dist.checking = false;
    button.disabled = false;
    button.textContent = dist.update ? 'See what’s new' : 'Check for updates';
  }
}

const autoChecksOn = () => readStored('quillstead.update-auto') !== '0';

// Plans the automatic checks: one 3 s after start-up, then every 30 minutes, while the setting is
// on and an updater exists.
let backgroundChecksStarted = false;
function planUpdateChecks(first) {
  clearTimeout(dist.timer);
  clearInterval(dist.timer);
  dist.timer = null;
  if (!autoChecksOn() || !updaterUsable()) return;
  if (first) {
    dist.timer = setTimeout(() => {
      distCheck(false);
      dist.timer = setInterval(() => distCheck(false), 30 * 60 * 1000);
    }, 3000);
  } else {
    dist.timer = setInterval(() => distCheck(false), 30 * 60 * 1000);
  }
}

function distStartBackgroundChecks() {
  if (backgroundChecksStarted) return;
  backgroundChecksStarted = true;
  planUpdateChecks(true);
}

function paintUpdateSettings() {
  const store = isStoreBuild();
  showEl($('updAutoLine'), !store && updaterUsable());
  showEl($('updCheckBtn'), !store);
  if (store) {
    paintPills();
    $('updCheckStatus').textContent = 'Updates for this copy come from the Microsoft Store automatically.';
  } else if (!updaterUsable()) {
    $('updCheckStatus').textContent = 'Automatic updates aren’t set up in this build yet.';
  }
}

// ---- Voice setup -------------------------------------------------------------------------------

const ms = {
  status: null,
  gateResolve: null,
  running: false,
  startedAt: 0,
  unlisten: null,
  listening: false,
  poll: null,
  samples: [],
  progress: null,
  problem: null,
};

const MS_POLL_MS = 900;

function msTotalBytes(record) {
  if (record && Number(record.overall_total) > 0) return Number(record.overall_total);
  const status = ms.status;
  if (status && Number(status.missing_bytes) > 0) return Number(status.missing_bytes);
  const items = Array.isArray(status?.items) ? status.items : [];
  return items.filter((item) => !item.present).reduce((sum, item) => sum + (Number(item.bytes) || 0), 0);
}

function msPaint(record) {
  const total = msTotalBytes(record);
  const received = Math.min(total, Number(record?.overall_received) || 0);
  const percent = total > 0 ? Math.min(99, Math.floor((received / total) * 100)) : 0;
  $('msFill').style.width = `${percent}%`;
  const bar = $('msBar');
  bar.setAttribute('aria-valuenow', String(percent));
  bar.classList.toggle('indeterminate', ms.running && !record);
  const stats = $('msStats');
  const eta = $('msEta');
  if (ms.problem) {
    stats.textContent = received > 0 ? `Paused at ${distMB(received)} of ${distMB(total)}` : 'Paused';
    eta.textContent = '';
  } else if (record && ms.running) {
    const now = Date.now();
    ms.samples.push([now, received]);
    while (ms.samples.length > 2 && now - ms.samples[0][0] > 6000) ms.samples.shift();
    const [oldestAt, oldestReceived] = ms.samples[0];
    let rate = Number(record.bytes_per_sec) || 0;
    if (!rate && now - oldestAt > 400) rate = (received - oldestReceived) / ((now - oldestAt) / 1000);
    const done = total > 0 && received >= total;
    stats.textContent = done ? 'Finishing setup…' : `Setting up Brindlemoor · ${percent}%`;
    eta.textContent = done ? 'Finishing up…' : rate > 0 && total > received ? distEta((total - received) / rate) : '';
  } else {
    stats.textContent = ms.running ? 'Connecting…' : `${distMB(total)} to download`;
    eta.textContent = '';
  }
  if (record?.phase === 'done' && Array.isArray(ms.status?.items)) {
    for (const item of ms.status.items) if (item.id === record.id) item.present = true;
  }
}

function msProgress(record) {
  if (!record || typeof record !== 'object') return;
  ms.progress = record;
  msPaint(record);
}

function msFailureKind(message) {
  const lower = String(message || '').toLowerCase();
  if (navigator.onLine === false || lower.startsWith('offline') || /dns|connect|network|time out|timed out|timeout|unreachable/.test(lower)) {
    return 'offline';
  }
  if (lower.startsWith('disk') || /space|enospc|os error 112/.test(lower)) return 'disk';
  // Words, not pieces of a name: a build setting such as BRINDLEMOOR_MODEL_SHA256_VAD names no damaged file.
  if (lower.startsWith('checksum') || /\bsha256\b|\bhash\b/.test(lower)) return 'checksum';
  return 'other';
}

function msShowProblem(kind, message) {
  ms.problem = kind;
  const missing = Number(ms.status?.missing_bytes) || 6e8;
  const problems = {
    offline: ['wifioff', 'You’re offline', 'Connect to the internet and Brindlemoor carries on from where it stopped. Nothing downloaded so far is lost.'],
    disk: ['alert', 'Not enough free space', `Brindlemoor needs about ${distMB(missing)} free on this drive. Free up some space, then try again.`],
    checksum: ['alert', 'A file arrived damaged', 'It was thrown away and nothing was installed. Try again and it downloads a fresh copy.'],
    other: [
      'alert',
      'The download stopped',
      `Try again in a moment. If it keeps happening, check your internet connection or firewall.${message ? ` (${String(message).slice(0, 140)})` : ''}`,
    ],
  };
  const [icon, title, text] = problems[kind];
  $('modelSetup').dataset.state = 'error';
  $('msProblemIcon').setAttribute('href', `#i-${icon}`);
  $('msProblemTitle').textContent = title;
  $('msProblemText').textContent = text;
  showEl($('msProblem'));
  showEl($('msRetry'));
  $('msHeading').textContent = kind === 'offline' ? 'Waiting for the internet…' : 'Setting up Brindlemoor…';
  msPaint(ms.progress);
}

function msStopPolling() {
  clearInterval(ms.poll);
  ms.poll = null;
}

function msStopListening() {
  const unlisten = ms.unlisten;
  ms.unlisten = null;
  ms.listening = false;
  Promise.resolve(unlisten()).catch(() => {});
}

async function msReadStatus() {
  try {
    return await invoke('models_status');
  } catch (err) {
    return null;
  }
}

function msDone() {
  const screen = $('modelSetup');
  screen.dataset.state = 'done';
  ms.problem = null;
  for (const item of Array.isArray(ms.status?.items) ? ms.status.items : []) item.present = true;
  $('msFill').style.width = '100%';
  $('msBar').setAttribute('aria-valuenow', '100');
  $('msBar').classList.remove('indeterminate');
  hideEl($('msProblem'));
  hideEl($('msRetry'));
  $('msHeading').textContent = 'Brindlemoor is ready';
  $('msStats').textContent = 'Setup complete.';
  $('msEta').textContent = '';
  msStopListening();
  setTimeout(() => {
    hideEl(screen);
    const resolve = ms.gateResolve;
    ms.gateResolve = null;
    if (resolve) resolve();
  }, 1100);
}

async function msRun() {
  if (ms.running) return;
  ms.running = true;
  ms.problem = null;
  ms.startedAt = Date.now();
  ms.samples = [];
  $('modelSetup').dataset.state = 'running';
  hideEl($('msProblem'));
  hideEl($('msRetry'));
  $('msHeading').textContent = 'Setting up Brindlemoor…';
  msPaint(ms.progress);
  if (!ms.listening) {
    ms.listening = true;
    try {
      ms.unlisten = await window.__BRINDLEMOOR__.event.listen('models:progress', (e) => {
        if (ms.running) msProgress(e.payload);
      });
    } catch (err) {
      ms.listening = false;
      dbg(`Listening to models:progress failed: ${errorText(err)}`);
    }
  }
  msStopPolling();
  ms.poll = setInterval(async () => {
    const status = await msReadStatus();
    if (!ms.running || !status || !Array.isArray(status.items)) return;
    ms.status = status;
    if (status.progress && !ms.listening) msProgress(status.progress);
    else msPaint(ms.progress);
  }, MS_POLL_MS);
  try {
    await invoke('download_models');
    msStopPolling();
    ms.running = false;
    const status = await msReadStatus();
    if (!status?.ready) throw new Error(status?.error || 'Some files are still missing.');
    ms.status = status;
    msDone();
  } catch (err) {
    msStopPolling();
    ms.running = false;
    const message = errorText(err);
    dbg(`Voice setup stopped: ${message}`);
    const status = await msReadStatus();
    if (status?.ready) {
      ms.status = status;
      msDone();
      return;
    }
    if (status && Array.isArray(status.items)) ms.status = status;
    // The failure's answer can come before the last progress events, which the page drops once the
    // run has stopped; the back end keeps the last record, so the screen shows what was received.
    if (status?.progress) ms.progress = status.progress;
    msShowProblem(msFailureKind(message), message);
  }
}

async function modelSetupGate() {
  let status = null;
  try {
    status = await invoke('models_status');
  } catch (err) {
    dbg(`models_status failed: ${errorText(err)}`);
    return;
  }
  if (!status || !Array.isArray(status.items) || status.ready) return;
  dbg('modelSetupGate: voice setup needed');
  ms.status = status;
  ms.progress = status.progress || null;
  $('msTotal').textContent = `about ${distMB(Number(status.missing_bytes) || Number(status.total_bytes) || 0)}`;
  hideEl($('launchScreen'));
  showEl($('modelSetup'));
  msPaint(ms.progress);
  const gate = new Promise((resolve) => {
    ms.gateResolve = resolve;
  });
  window.addEventListener('online', () => {
    if (ms.problem === 'offline' && !ms.running && ms.gateResolve) msRun();
  });
  window.addEventListener('offline', () => {
    if (ms.running) $('msStats').textContent = 'Connection lost. Waiting…';
  });
  if (navigator.onLine === false && !ms.progress) msShowProblem('offline', '');
  else msRun();
  await gate;
  showEl($('launchScreen'));
  dbg('modelSetupGate: voice setup done');
}

// ---- Controls ----------------------------------------------------------------------------------

for (const pill of updatePills()) pill.addEventListener('click', () => quickInstall());
$('msRetry').addEventListener('click', () => msRun());
$('updInstall').addEventListener('click', () => installFromSheet());
$('updLater').addEventListener('click', () => closeUpdateSheet());
$('updClose').addEventListener('click', () => closeUpdateSheet());
$('updateOverlay').addEventListener('click', (e) => {
  if (e.target === e.currentTarget) closeUpdateSheet();
});
// Caught before other key handlers: Escape belongs to the sheet while it is open.
document.addEventListener(
  'keydown',
  (e) => {
    if (e.key !== 'Escape' || !isShown($('updateOverlay'))) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    closeUpdateSheet();
  },
  true,
);
$('updCheckBtn').addEventListener('click', () => (dist.update ? openUpdateSheet() : distCheck(true)));
$('updAutoToggle').checked = autoChecksOn();
$('updAutoToggle').addEventListener('change', (e) => {
  writeStored('quillstead.update-auto', e.target.checked ? '1' : '0');
  if (backgroundChecksStarted) planUpdateChecks(false);
});
paintUpdateSettings();
(async () => {
  try {
    const channel = await invoke('app_channel');
    if (channel === 'store' || channel === 'direct') dist.channel = channel;
  } catch (err) {
    // an older back end: the channel stays unknown
  }
  paintUpdateSettings();
  const version = await appVersion();
  $('aboutVersion').textContent = version ? `Version ${version}` : 'Version unknown';
})();
