// Account sign-in and devices: the sign-in screen and the gate in front of the study space, the
// account session held by the hosted backend's client library, the deep link that brings a browser
// sign-in back, this computer's identity, its registration and heartbeat, the device list and the
// sign-in history, the account card with its name and picture, and signing out.

const AUTH_REDIRECT = QUILLSTEAD.AUTH_REDIRECT || 'quillstead://auth-callback';
const AUTH_EMAIL = QUILLSTEAD.AUTH_EMAIL === true;
const authConfigured = Boolean(QUILLSTEAD.SUPABASE_URL && QUILLSTEAD.SUPABASE_ANON_KEY && window.supabase?.createClient);

const auth = {
  client: null,
  session: null,
  waitingEmail: '',
  gateResolve: null,
  device: null,
  heartbeat: null,
  devices: null,
  browserPending: false,
};

const HANDOFF_KEY = 'quillstead.handoff';
const OFFLINE_KEY = 'quillstead.offline';
// Why this computer was signed out, kept for the sign-in screen across the reload that follows.
const SIGNED_OUT_NOTICE_KEY = 'quillstead.signed-out-notice';
const HANDOFF_MAX_AGE = 15 * 60 * 1000;
const HEARTBEAT_MS = 30000;
const TOKEN_REFRESH_MS = 900000;
const TUTOR_REFRESH_MIN_MS = 300000;

const readSession = (key) => {
  try {
    return window.sessionStorage.getItem(key);
  } catch (err) {
    return null;
  }
};
const writeSession = (key, value) => {
  try {
    window.sessionStorage.setItem(key, value);
  } catch (err) {
    // swallowed, as local storage's failures are
  }
};
const removeSession = (key) => {
  try {
    window.sessionStorage.removeItem(key);
  } catch (err) {
    // swallowed
  }
};

// ---- The session's storage -------------------------------------------------------------------
// The client library keeps its session (access and refresh tokens) and its sign-in verifiers here:
// in the OS keyring through the back end, never in local storage. Without a usable keyring they live
// in this page's memory only, so the learner signs in again after a restart; they are told once.
const sessionStore = {
  memory: new Map(),
  keyring: true,
  told: false,
  async getItem(key) {
    if (this.memory.has(key)) return this.memory.get(key);
    let value = null;
    if (this.keyring) {
      try {
        value = await invoke('read_session_secret', { key });
      } catch (err) {
        dbg(`The keyring could not give the sign-in session: ${errorText(err)}`);
      }
    }
    if (!this.memory.has(key)) this.memory.set(key, typeof value === 'string' ? value : null);
    return this.memory.get(key);
  },
  async setItem(key, value) {
    const text = String(value);
    this.memory.set(key, text);
    if (!this.keyring) return;
    try {
      await invoke('write_session_secret', { key, value: text });
    } catch (err) {
      this.keyring = false;
      dbg(`The keyring refused the sign-in session: ${errorText(err)}`);
      if (!this.told) {
        this.told = true;
        toast('This PC’s keyring isn’t available, so you’ll need to sign in again the next time Brindlemoor opens.');
      }
    }
  },
  async removeItem(key) {
    this.memory.set(key, null);
    if (!this.keyring) return;
    try {
      await invoke('remove_session_secret', { key });
    } catch (err) {
      dbg(`The keyring could not remove the sign-in session: ${errorText(err)}`);
    }
  },
};

function authClient() {
  if (!authConfigured) return null;
  if (!auth.client) {
    auth.client = window.supabase.createClient(QUILLSTEAD.SUPABASE_URL, QUILLSTEAD.SUPABASE_ANON_KEY, {
      auth: {
        flowType: 'pkce',
        persistSession: true,
        autoRefreshToken: true,
        detectSessionInUrl: false,
        storageKey: 'quillstead.auth',
        storage: sessionStore,
      },
    });
  }
  return auth.client;
}

// The access token's claims (its middle part, base64url JSON), or null when unreadable.
function tokenClaims(token) {
  try {
    const part = String(token).split('.')[1];
    const base64 = part.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(part.length / 4) * 4, '=');
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes));
    return claims && typeof claims === 'object' ? claims : null;
  } catch (err) {
    return null;
  }
}

// ---- Friendly texts --------------------------------------------------------------------------

function friendlyAuthError(error) {
  const message = String((error && typeof error === 'object' ? error.message : error) ?? '').trim();
  const lower = message.toLowerCase();
  if (lower.includes('rate limit') || lower.includes('too many')) return 'Too many attempts. Wait a minute, then try again.';
  if (lower.includes('state')) return 'That sign-in link didn’t come from this window. Please try again.';
  if (lower.includes('expired') || /invalid.*(code|handoff)/.test(lower)) return 'That sign-in expired. Please try again.';
  if (lower.includes('fetch') || lower.includes('network') || lower.includes('failed to')) {
    return 'Can’t reach the sign-in server. Check your internet connection.';
  }
  return message || 'Something went wrong. Please try again.';
}

function agoLabel(time) {
  const at = new Date(time).getTime();
  if (time === null || time === undefined || time === '' || !Number.isFinite(at)) return '';
  const m = Math.round((Date.now() - at) / 60000);
  if (m < 2) return 'Active now';
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h} h ago`;
  const d = Math.round(h / 24);
  if (d < 30) return d === 1 ? '1 day ago' : `${d} days ago`;
  return new Date(at).toLocaleDateString();
}

// ---- Opening the browser ---------------------------------------------------------------------
// Only web addresses, and only through the shell's opener: nothing opens inside the page's own
// view. A missing or refusing opener fails, and the caller shows why.
async function openExternal(url) {
  let address;
  try {
    address = new URL(String(url));
  } catch (err) {
    throw new Error('That address can’t be opened.');
  }
  if (address.protocol !== 'https:' && address.protocol !== 'http:') throw new Error('That address can’t be opened.');
  const opener = window.__BRINDLEMOOR__?.opener;
  if (!opener?.openUrl) throw new Error('Brindlemoor couldn’t open your browser.');
  await opener.openUrl(address.href);
}

// ---- Device identity ---------------------------------------------------------------------------

function newUuid() {
  if (window.crypto?.randomUUID) return window.crypto.randomUUID();
  const b = window.crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function browserOs() {
  const ua = navigator.userAgent || '';
  if (/Windows NT 10|Windows/.test(ua)) return 'Windows';
  if (/Mac OS X|Macintosh/.test(ua)) return 'macOS';
  if (/Linux/.test(ua)) return 'Linux';
  return 'Unknown OS';
}

let deviceInfoTask = null;
function deviceInfo() {
  if (!deviceInfoTask) deviceInfoTask = readDeviceInfo();
  return deviceInfoTask;
}

async function readDeviceInfo() {
  let candidate = null;
  try {
    candidate = window.localStorage.getItem('quillstead.device-id');
    if (!candidate) {
      candidate = newUuid();
      window.localStorage.setItem('quillstead.device-id', candidate);
    }
  } catch (err) {
    candidate = candidate || newUuid();
  }
  let answer = null;
  try {
    answer = await invoke('device_info', { candidateId: candidate });
  } catch (err) {
    dbg(`device_info failed: ${errorText(err)}`);
  }
  let os = answer?.os || '';
  if (!os) {
    os = browserOs();
    try {
      const data = await navigator.userAgentData?.getHighEntropyValues?.(['platformVersion']);
      const major = parseInt(String(data?.platformVersion || '').split('.')[0], 10);
      if (os === 'Windows' && Number.isFinite(major)) os = major >= 13 ? 'Windows 11' : 'Windows 10';
    } catch (err) {
      // no platform version: the plain name stays
    }
  }
  auth.device = {
    device_id: answer?.device_id || candidate,
    name: answer?.name || `${os.split(' ')[0]} PC`,
    os,
    app_version: answer?.app_version || QUILLSTEAD.APP_VERSION || '',
  };
  return auth.device;
}

// ---- Registration and heartbeat ----------------------------------------------------------------

// Set while this computer signs out: no registration may write, and the heartbeat stays off.
let deviceSigningOut = false;
// The toast a sign-out under way owes the learner; a sign-out that reloads the page keeps it.
let signedOutNotice = '';
let registration = null;

function registerDevice() {
  if (deviceSigningOut) return Promise.resolve();
  if (!registration) {
    registration = registerDeviceOnce()
      .catch((err) => dbg(`Device registration failed: ${stackOf(err)}`))
      .finally(() => {
        registration = null;
      });
  }
  return registration;
}

const sessionMark = (session) => {
  const claims = tokenClaims(session?.access_token);
  return `${session?.user?.id || ''}/${claims?.session_id || ''}`;
};

async function registerDeviceOnce() {
  const client = authClient();
  const session = auth.session;
  if (!client || !session?.user?.id) return;
  const device = await deviceInfo();
  const claims = tokenClaims(session.access_token);
  const mark = sessionMark(session);
  const { data: row, error } = await client
    .from('devices')
    .select('revoked_at,session_id')
    .eq('user_id', session.user.id)
    .eq('device_id', device.device_id)
    .maybeSingle();
  if (error) dbg(`Reading this device's row failed: ${error.message}`);
  if (deviceSigningOut || sessionMark(auth.session) !== mark) return;
  if (row?.revoked_at && claims?.session_id && row.session_id === claims.session_id) {
    signedOutNotice = 'This device was logged out from another device.';
    try {
      await signOutLocally();
    } finally {
      signedOutNotice = '';
    }
    toast('This device was logged out from another device.');
    return;
  }
  const touched = await client.rpc('touch_device', {
    p_device_id: device.device_id,
    p_name: device.name,
    p_os: device.os,
    p_app_version: device.app_version,
    p_session_id: claims?.session_id ?? null,
  });
  if (touched.error) dbg(`touch_device failed: ${touched.error.message}`);
  if (deviceSigningOut) return;
  if (!auth.heartbeat) auth.heartbeat = setInterval(() => registerDevice(), HEARTBEAT_MS);
  loadDevices();
}

function stopHeartbeat() {
  clearInterval(auth.heartbeat);
  auth.heartbeat = null;
}

async function markCurrentDeviceLoggedOut() {
  deviceSigningOut = true;
  stopHeartbeat();
  try {
    await registration;
  } catch (err) {
    // its own failure was logged
  }
  const client = authClient();
  if (!client) return;
  try {
    const device = await deviceInfo();
    const { error } = await client.rpc('forget_device', { p_device_id: device.device_id });
    if (error) throw error;
  } catch (err) {
    dbg(`forget_device failed: ${errorText(err)}`);
    toast('Signed out locally, but this device could not be removed from your account.');
  }
}

// Signs the session out on this computer only; the auth state handler does the rest.
async function signOutLocally() {
  const client = authClient();
  if (!client) return;
  const { error } = await client.auth.signOut({ scope: 'local' });
  if (error) throw error;
}

// ---- Device list and history ---------------------------------------------------------------------

let devicesLoad = 0;
async function loadDevices() {
  const ticket = ++devicesLoad;
  await deviceInfo();
  const client = authClient();
  if (!client || !auth.session) {
    auth.devices = [];
    if (ticket === devicesLoad) renderDevices();
    return;
  }
  const { data, error } = await client.rpc('signed_in_devices');
  if (ticket !== devicesLoad) return;
  auth.devices = error || !Array.isArray(data) ? null : data;
  if (error) dbg(`signed_in_devices failed: ${error.message}`);
  renderDevices();
}

function deviceRows() {
  const me = auth.device;
  const signedIn = Boolean(auth.session);
  let rows = signedIn && Array.isArray(auth.devices) ? auth.devices.slice() : [];
  if (me && !rows.some((row) => row?.device_id === me.device_id)) {
    rows.unshift({ device_id: me.device_id, name: me.name, os: me.os, app_version: me.app_version, last_active_at: new Date().toISOString() });
  }
  rows = studyAccountPolicy.dedupeDevices(rows);
  const mine = rows.filter((row) => me && row.device_id === me.device_id);
  return mine.concat(rows.filter((row) => !me || row.device_id !== me.device_id));
}

function svgIcon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'i');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', `#i-${name}`);
  svg.append(use);
  return svg;
}

function renderDevices() {
  const list = $('devList');
  if (!list) return;
  const signedIn = Boolean(auth.session);
  const me = auth.device;
  const rows = deviceRows();
  list.replaceChildren(
    ...rows.map((row) => {
      const isMe = Boolean(me) && row.device_id === me.device_id;
      const item = document.createElement('div');
      item.className = isMe ? 'dev-row is-me' : 'dev-row';
      const text = document.createElement('div');
      text.className = 'dev-text';
      const name = document.createElement('strong');
      name.textContent = String(row.name || '') || 'Unknown device';
      const title = document.createElement('div');
      title.className = 'dev-name';
      title.append(name);
      if (isMe) {
        const badge = document.createElement('span');
        badge.className = 'dev-badge';
        badge.textContent = 'This device';
        title.append(badge);
      }
      const line = document.createElement('small');
      const version = row.app_version ? `v${row.app_version}` : '';
      // Signed out (or in offline mode) this computer is listed, but signed in to nothing.
      line.textContent = [row.os, version, signedIn ? 'Signed in' : ''].filter((part) => part).join(' · ');
      text.append(title, line);
      const out = document.createElement('button');
      out.type = 'button';
      out.className = 'btn ghost dev-out';
      out.textContent = 'Log out';
      if (!signedIn) {
        out.disabled = true;
        out.title = 'Sign in to manage devices';
      } else {
        out.addEventListener('click', () => (isMe ? logOutThisDevice() : logOutOtherDevice(row, out)));
      }
      item.append(svgIcon('laptop'), text, out);
      return item;
    }),
  );
  const note = $('devNote');
  let noteText = '';
  if (signedIn && auth.devices === null) noteText = 'Couldn’t load your other devices. Check your connection.';
  else if (!signedIn) {
    noteText = authConfigured ? 'Sign in to see every computer on your account.' : 'Offline mode: sign-in isn’t set up in this build yet.';
  }
  note.textContent = noteText;
  showEl(note, Boolean(noteText));
  $('devLogoutOthers').disabled = !(signedIn && rows.some((row) => !me || row.device_id !== me.device_id));
}

async function logOutThisDevice() {
  if (!window.confirm('Log out of Brindlemoor on this PC? Your books and notes stay on this PC.')) return;
  try {
    await markCurrentDeviceLoggedOut();
    await signOutLocally();
  } catch (err) {
    toast(friendlyAuthError(err));
  }
}

async function logOutOtherDevice(row, button) {
  const name = String(row.name || '') || 'Unknown device';
  if (!window.confirm(`Log out “${name}”? It will need to sign in again.`)) return;
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Logging out…';
  try {
    const { error } = await authClient().functions.invoke('revoke-device', { body: { device_id: row.device_id } });
    if (error) throw error;
    toast(`${name} was logged out.`);
    loadDevices();
  } catch (err) {
    button.disabled = false;
    button.textContent = label;
    toast(`Couldn’t log out ${name}: ${friendlyAuthError(err)}`);
  }
}

async function logOutOtherDevices() {
  if (!window.confirm('Log out every other device? This PC stays signed in.')) return;
  const button = $('devLogoutOthers');
  button.disabled = true;
  try {
    const client = authClient();
    const device = await deviceInfo();
    const { error } = await client.auth.signOut({ scope: 'others' });
    if (error) throw error;
    const marked = await client
      .from('devices')
      .update({ revoked_at: new Date().toISOString() })
      .neq('device_id', device.device_id)
      .is('revoked_at', null);
    if (marked.error) throw marked.error;
    toast('All other devices were logged out.');
    loadDevices();
  } catch (err) {
    toast(friendlyAuthError(err));
    button.disabled = false;
  }
}

async function openDeviceHistory() {
  const list = $('devHistoryList');
  const note = $('devHistoryNote');
  list.replaceChildren();
  note.textContent = '';
  const dialog = $('devHistoryDialog');
  if (!dialog.open) dialog.showModal();
  const client = authClient();
  if (!client || !auth.session) {
    note.textContent = 'Sign in to see your history.';
    return;
  }
  const { data, error } = await client
    .from('device_history')
    .select('device_name,os,event,occurred_at')
    .order('occurred_at', { ascending: false })
    .limit(100);
  if (error || !Array.isArray(data)) {
    note.textContent = 'History is unavailable right now.';
    return;
  }
  if (data.length === 0) {
    note.textContent = 'No recorded sign-in events yet.';
    return;
  }
  list.replaceChildren(
    ...data.map((row) => {
      const item = document.createElement('li');
      const when = new Date(row.occurred_at);
      const at = Number.isFinite(when.getTime()) ? when.toLocaleString() : '';
      item.textContent = [row.device_name ?? '', row.os || 'Unknown OS', row.event ?? '', at].join(' · ');
      return item;
    }),
  );
}

// ---- Account card ------------------------------------------------------------------------------

const displayNameKey = () => `quillstead.display-name.${auth.session?.user?.id || 'local'}`;

function accountName() {
  const user = auth.session?.user;
  const meta = user?.user_metadata || {};
  const stored = readStored(displayNameKey());
  const email = typeof user?.email === 'string' ? user.email.split('@')[0] : '';
  return stored || meta.full_name || meta.name || email || 'Profile';
}

function accountPicture() {
  const meta = auth.session?.user?.user_metadata || {};
  const picture = meta.brindlemoor_avatar || meta.avatar_url;
  return typeof picture === 'string' && /^(data:image\/|https:)/.test(picture) ? picture : '';
}

function renderAccount() {
  const signedIn = Boolean(auth.session);
  const name = accountName();
  $('profileName').textContent = name;
  $('profileMenuName').textContent = name;
  updateProfileState();
  $('acctName').textContent = signedIn ? name : authConfigured ? 'Not signed in' : 'Offline mode';
  $('acctEmail').textContent = signedIn
    ? String(auth.session.user?.email || '')
    : authConfigured
      ? 'Sign in to your account'
      : 'Sign-in isn’t set up in this build · your data stays on this PC';
  const picture = accountPicture();
  const sideAvatar = document.querySelector('.profile-button .avatar');
  const acctAvatar = $('acctAvatar');
  if (picture) {
    const image = () => {
      const img = document.createElement('img');
      img.src = picture;
      img.alt = '';
      return img;
    };
    sideAvatar.replaceChildren(image());
    acctAvatar.replaceChildren(image());
  } else {
    sideAvatar.replaceChildren(svgIcon('lock'));
    acctAvatar.textContent = name.trim().charAt(0).toUpperCase() || '?';
  }
  const action = $('acctAction');
  action.textContent = signedIn ? 'Log out' : 'Sign in';
  action.disabled = !authConfigured;
  renderDevices();
}

async function changeProfilePicture(file) {
  if (!auth.session) {
    toast('Sign in to change your profile picture.');
    return;
  }
  if (!file || !['image/jpeg', 'image/png', 'image/webp'].includes(file.type) || file.size > 10 * 1024 * 1024) {
    toast('Choose a JPG, PNG or WebP image under 10 MB.');
    return;
  }
  try {
    const bitmap = await createImageBitmap(file);
    const side = Math.min(bitmap.width, bitmap.height);
    const canvas = document.createElement('canvas');
    canvas.width = 96;
    canvas.height = 96;
    canvas.getContext('2d').drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, 96, 96);
    bitmap.close?.();
    const dataUrl = canvas.toDataURL('image/jpeg', 0.65);
    const { data, error } = await authClient().auth.updateUser({ data: { brindlemoor_avatar: dataUrl } });
    if (error) throw error;
    if (data?.user && auth.session) auth.session = { ...auth.session, user: data.user };
    renderAccount();
    toast('Profile picture updated.');
  } catch (err) {
    toast(`Could not update your picture: ${friendlyAuthError(err)}`);
  }
}

function openProfileName() {
  closeProfileMenu();
  const input = $('profileNameInput');
  input.value = accountName();
  const dialog = $('profileNameDialog');
  if (!dialog.open) dialog.showModal();
  input.select();
}
// The menu it was opened from is gone: the profile button takes the focus back.
$('profileNameDialog').addEventListener('close', () => giveFocusBack($('profileButton')));

function saveProfileName() {
  const name = $('profileNameInput').value.trim().slice(0, 80);
  try {
    if (name) window.localStorage.setItem(displayNameKey(), name);
    else window.localStorage.removeItem(displayNameKey());
  } catch (err) {
    // The dialog stays open with the name typed.
    toast('Could not save the display name.');
    return;
  }
  $('profileNameDialog').close();
  renderAccount();
}

async function accountAction() {
  if (auth.session) {
    if (!window.confirm('Log out of your account on this PC? Your books and notes stay here.')) return;
    const flushed = await settleWithin(flushCloudSync(), 12000);
    if (!flushed) toast('Some changes remain on this PC and will sync when you sign back in.');
    try {
      await markCurrentDeviceLoggedOut();
      await signOutLocally();
    } catch (err) {
      toast(friendlyAuthError(err));
    }
    return;
  }
  if (!authConfigured) return;
  const back = shownScreen();
  showSignIn(() => restoreScreen(back));
}

// ---- The sign-in screen ------------------------------------------------------------------------

const screenIds = ['launchScreen', 'modelSetup', 'welcome', 'workspace'];
const shownScreen = () => screenIds.find((id) => isShown($(id))) || null;
function restoreScreen(id) {
  if (id) showEl($(id));
}

const authButtons = () => [$('authGoogle'), $('authEmailBtn'), $('authOffline'), $('authLinkSend'), $('authEmail')];

function setAuthBusy(pressed) {
  $('authScreen').classList.add('busy');
  for (const button of authButtons()) button.disabled = true;
  if (pressed) pressed.classList.add('loading');
}

function clearAuthBusy() {
  $('authScreen').classList.remove('busy');
  for (const button of authButtons()) {
    button.disabled = false;
    button.classList.remove('loading');
  }
}

function setAuthError(text) {
  const el = $('authError');
  el.textContent = String(text || '');
  showEl(el, Boolean(text));
}

function setSignInButtons() {
  showEl($('authOffline'), !authConfigured);
  showEl($('authEmailBtn'), AUTH_EMAIL);
  if (!AUTH_EMAIL) hideEl($('authLinkForm'));
}

function showAuthForm(error = '') {
  const screen = $('authScreen');
  screen.dataset.state = 'form';
  delete screen.dataset.wait;
  auth.browserPending = false;
  $('authEnvelope').replaceChildren(svgIcon('mail'));
  clearAuthBusy();
  showEl($('authForm'));
  hideEl($('authWait'));
  setAuthError(error);
}

// Shows the form on the sign-in screen in place of every other screen; `onSignedIn` runs once a
// session completes the gate.
function showSignIn(onSignedIn) {
  auth.gateResolve = onSignedIn;
  for (const id of screenIds) hideEl($(id));
  setSignInButtons();
  showAuthForm();
  showEl($('authScreen'));
}

function googleMark() {
  const mark = document.createElement('span');
  mark.className = 'g-mark';
  mark.textContent = 'G';
  return mark;
}

function showBrowserWait() {
  const screen = $('authScreen');
  screen.dataset.state = 'wait';
  screen.dataset.wait = 'browser';
  hideEl($('authForm'));
  showEl($('authWait'));
  $('authEnvelope').replaceChildren(googleMark());
  $('authWaitTitle').textContent = 'Finish in your browser';
  $('authWaitText').textContent =
    'We opened the sign-in page in your browser. Sign in or create your account there, and it brings you straight back here.';
  $('authWaitStatus').textContent = 'Waiting for the browser…';
  $('authResend').textContent = 'Open the browser again';
  $('authBack').textContent = 'Back';
}

function showLinkWait(address) {
  const screen = $('authScreen');
  screen.dataset.state = 'wait';
  screen.dataset.wait = 'link';
  clearAuthBusy();
  hideEl($('authForm'));
  showEl($('authWait'));
  $('authEnvelope').replaceChildren(svgIcon('mail'));
  $('authWaitTitle').textContent = 'Check your email';
  const bold = document.createElement('strong');
  bold.textContent = address;
  $('authWaitText').replaceChildren(
    document.createTextNode('We sent a sign-in link to '),
    bold,
    document.createTextNode('. Open it on this PC and you’ll come right back to your shelf.'),
  );
  $('authWaitStatus').textContent = 'Waiting for you to open the link…';
  $('authResend').textContent = 'Resend link';
  $('authBack').textContent = 'Use a different email';
}

const base64url = (bytes) =>
  btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

async function startHandoff(via) {
  const verifier = base64url(window.crypto.getRandomValues(new Uint8Array(32)));
  const state = base64url(window.crypto.getRandomValues(new Uint8Array(16)));
  const challenge = base64url(await window.crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
  writeSession(HANDOFF_KEY, JSON.stringify({ verifier, state, at: Date.now() }));
  const url = new URL(QUILLSTEAD.AUTH_WEB_URL);
  for (const [key, value] of Object.entries({
    via,
    client: 'desktop',
    return: AUTH_REDIRECT,
    state,
    code_challenge: challenge,
    code_challenge_method: 'S256',
  })) {
    url.searchParams.set(key, value);
  }
  await openExternal(url.href);
}

async function startGoogle() {
  const { data, error } = await authClient().auth.signInWithOAuth({
    provider: 'google',
    options: { redirectTo: AUTH_REDIRECT, skipBrowserRedirect: true, queryParams: { prompt: 'select_account' } },
  });
  if (error) throw error;
  if (!data?.url) throw new Error('Something went wrong. Please try again.');
  await openExternal(data.url);
}

let lastAttempt = null;
async function authContinue(via, pressed) {
  if (auth.browserPending) return;
  setAuthError('');
  setAuthBusy(pressed);
  const attempt = async () => {
    if (QUILLSTEAD.AUTH_WEB_URL) {
      auth.browserPending = true;
      await startHandoff(via);
      showBrowserWait();
      return 'browser';
    }
    if (via === 'google') {
      auth.browserPending = true;
      await startGoogle();
      showBrowserWait();
      return 'browser';
    }
    clearAuthBusy();
    showEl($('authLinkForm'));
    setTimeout(() => $('authEmail').focus(), 20);
    return 'form';
  };
  lastAttempt = attempt;
  try {
    await attempt();
  } catch (err) {
    showAuthForm(friendlyAuthError(err));
  }
}

const validEmail = (text) => /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text);

async function sendLink(address) {
  const { error } = await authClient().auth.signInWithOtp({
    email: address,
    options: { emailRedirectTo: AUTH_REDIRECT, shouldCreateUser: true },
  });
  if (error) throw error;
}

async function submitLinkForm() {
  const address = $('authEmail').value.trim();
  if (!validEmail(address)) {
    setAuthError('Enter a valid email address.');
    $('authEmail').focus();
    return;
  }
  setAuthError('');
  setAuthBusy($('authLinkSend'));
  lastAttempt = async () => {
    await sendLink(address);
    return 'link';
  };
  try {
    await sendLink(address);
    auth.waitingEmail = address;
    showLinkWait(address);
  } catch (err) {
    showAuthForm(friendlyAuthError(err));
    showEl($('authLinkForm'));
  }
}

async function resendAttempt() {
  if (!lastAttempt) return;
  try {
    const kind = await lastAttempt();
    if (kind === 'link') toast(`Sent again to ${auth.waitingEmail}.`);
    else if (kind === 'browser') toast('Opened the browser again.');
  } catch (err) {
    showAuthForm(friendlyAuthError(err));
  }
}

function authBack() {
  const linkForm = !$('authLinkForm').classList.contains('hidden');
  showAuthForm();
  if (linkForm) {
    showEl($('authLinkForm'));
    $('authEmail').focus();
    $('authEmail').select();
  } else {
    $('authGoogle').focus();
  }
}

function completeGate() {
  hideEl($('authScreen'));
  const resolve = auth.gateResolve;
  auth.gateResolve = null;
  if (resolve) resolve();
  startCloudSync();
}

// ---- Returned deep links -------------------------------------------------------------------------

// A link the program was started with stays current for the life of the process; after a reload it
// must not be redeemed a second time.
const HANDLED_LINKS_KEY = 'quillstead.handled-links';
function linkHandledBefore(url) {
  let handled = [];
  try {
    handled = JSON.parse(readSession(HANDLED_LINKS_KEY) || '[]');
  } catch (err) {
    handled = [];
  }
  if (!Array.isArray(handled)) handled = [];
  if (handled.includes(url)) return true;
  writeSession(HANDLED_LINKS_KEY, JSON.stringify(handled.concat(url).slice(-20)));
  return false;
}

async function redeemHandoff(code, state) {
  let stored = null;
  try {
    stored = JSON.parse(readSession(HANDOFF_KEY) || 'null');
  } catch (err) {
    stored = null;
  }
  if (!stored || typeof stored !== 'object' || stored.state !== state) throw new Error('state mismatch');
  if (!(Date.now() - Number(stored.at) <= HANDOFF_MAX_AGE)) throw new Error('expired handoff');
  const client = authClient();
  const { data, error } = await client.functions.invoke('desktop-handoff', {
    body: { action: 'redeem', code, code_verifier: stored.verifier },
  });
  if (error) throw error;
  if (!data?.access_token || !data?.refresh_token) throw new Error('invalid handoff');
  removeSession(HANDOFF_KEY);
  const set = await client.auth.setSession({ access_token: data.access_token, refresh_token: data.refresh_token });
  if (set.error) throw set.error;
}

async function authHandleUrl(url) {
  let link;
  try {
    link = new URL(String(url));
  } catch (err) {
    return;
  }
  if (link.protocol !== 'quillstead:' || link.host !== 'auth-callback') return;
  if (linkHandledBefore(link.href)) return;
  auth.browserPending = false;
  const params = new URLSearchParams(link.search ? link.search.slice(1) : link.hash.slice(1));
  const returned = params.get('error_description') || params.get('error');
  if (returned) {
    showAuthForm(returned);
    return;
  }
  $('authWaitStatus').textContent = 'Signing you in…';
  try {
    const handoff = params.get('handoff');
    const code = params.get('code');
    if (handoff) await redeemHandoff(handoff, params.get('state'));
    else if (code) {
      const { error } = await authClient().auth.exchangeCodeForSession(code);
      if (error) throw error;
    }
  } catch (err) {
    showAuthForm(friendlyAuthError(err));
  }
}

function handleUrls(payload) {
  const urls = Array.isArray(payload) ? payload : [payload];
  for (const url of urls) {
    if (typeof url === 'string') authHandleUrl(url).catch((err) => dbg(`Deep link failed: ${stackOf(err)}`));
  }
}

async function listenForDeepLinks() {
  const bridge = window.__BRINDLEMOOR__;
  try {
    if (bridge?.event?.listen) await bridge.event.listen('deep-link://new-url', (e) => handleUrls(e.payload));
    else if (bridge?.deepLink?.onOpenUrl) await bridge.deepLink.onOpenUrl((urls) => handleUrls(urls));
  } catch (err) {
    dbg(`Listening for deep links failed: ${errorText(err)}`);
  }
  try {
    const current = bridge?.deepLink?.getCurrent ? await bridge.deepLink.getCurrent() : await invoke('plugin:deep-link|get_current');
    if (current) handleUrls(current);
  } catch (err) {
    dbg(`Reading the current deep link failed: ${errorText(err)}`);
  }
}

// ---- The session and the tutor -------------------------------------------------------------------

async function syncTutorSession(forceRefresh = false) {
  const client = authClient();
  if (!client) throw new Error('Please sign in again to use the tutor.');
  const { data, error } = forceRefresh ? await client.auth.refreshSession() : await client.auth.getSession();
  if (error) throw error;
  const session = data?.session;
  if (!session?.access_token) throw new Error('Please sign in again to use the tutor.');
  auth.session = session;
  await invoke('refresh_tutor_token', { accessToken: session.access_token });
  return session;
}

let tutorRefreshedAt = 0;
async function refreshTutorSession(force = false) {
  try {
    const client = authClient();
    if (!client) return false;
    if (!force && tutorRefreshedAt && Date.now() - tutorRefreshedAt < TUTOR_REFRESH_MIN_MS) return Boolean(auth.session);
    const { data, error } = await client.auth.refreshSession();
    if (error || !data?.session) return false;
    tutorRefreshedAt = Date.now();
    auth.session = data.session;
    renderAccount();
    if (runtimeReady) await invoke('refresh_tutor_token', { accessToken: data.session.access_token });
    return true;
  } catch (err) {
    dbg(`Refreshing the tutor session failed: ${errorText(err)}`);
    return false;
  }
}

function installTokenRefresh() {
  window.addEventListener('focus', () => {
    if (auth.session) refreshTutorSession(false);
  });
  setInterval(() => {
    if (auth.session && document.visibilityState === 'visible') refreshTutorSession(false);
  }, TOKEN_REFRESH_MS);
}

// The client calls this inside its own lock: anything that calls the client again goes after it.
function onAuthStateChange(event, session) {
  auth.session = session || null;
  if (event === 'SIGNED_IN') deviceSigningOut = false;
  renderAccount();
  const token = session?.access_token;
  if (runtimeReady && token && ['TOKEN_REFRESHED', 'SIGNED_IN', 'INITIAL_SESSION'].includes(event)) {
    invoke('refresh_tutor_token', { accessToken: token }).catch(() =>
      toast('Tutor connection could not refresh. Please sign in again.'),
    );
  }
  if (session && ['SIGNED_IN', 'INITIAL_SESSION', 'TOKEN_REFRESHED'].includes(event)) {
    setTimeout(() => {
      registerDevice();
      if (auth.gateResolve) completeGate();
      else startCloudSync();
    }, 0);
  }
  if (event === 'SIGNED_OUT') {
    stopHeartbeat();
    if (runtimeReady) {
      runtimeReady = false;
      stopPolling();
      hideEl($('workspace'));
      showSignIn(null);
      if (signedOutNotice) writeSession(SIGNED_OUT_NOTICE_KEY, signedOutNotice);
      setTimeout(() => {
        invoke('stop_runtime')
          .catch((err) => dbg(`stop_runtime failed: ${errorText(err)}`))
          .finally(() => window.location.reload());
      }, 0);
    } else if (!isShown($('authScreen')) && !auth.gateResolve) {
      showSignIn(() => (runtimeReady ? showWorkspace() : checkStartup()));
    }
  }
}

// ---- The gate ----------------------------------------------------------------------------------

async function authGate() {
  dbg('authGate: start');
  renderAccount();
  if (!authConfigured) {
    dbg('authGate: not configured, offline developer mode');
    return;
  }
  const notice = readSession(SIGNED_OUT_NOTICE_KEY);
  removeSession(SIGNED_OUT_NOTICE_KEY);
  const client = authClient();
  dbg('authGate: client made');
  await listenForDeepLinks();
  dbg('authGate: deep links wired');
  client.auth.onAuthStateChange(onAuthStateChange);
  installTokenRefresh();
  const { data, error } = await client.auth.getSession();
  if (error) dbg(`authGate: getSession failed: ${error.message}`);
  auth.session = data?.session || null;
  renderAccount();
  if (auth.session || readSession(OFFLINE_KEY) === '1') {
    dbg(`authGate: ${auth.session ? 'signed in' : 'offline mode chosen'}, going on`);
    if (auth.session) registerDevice();
    return;
  }
  dbg('authGate: waiting for sign-in');
  const signedIn = new Promise((resolve) => showSignIn(resolve));
  if (notice) toast(notice);
  await signedIn;
  dbg('authGate: signed in');
}

// ---- Controls ----------------------------------------------------------------------------------

$('authGoogle').addEventListener('click', (e) => authContinue('google', e.currentTarget));
$('authEmailBtn').addEventListener('click', (e) => authContinue('email', e.currentTarget));
$('authOffline').addEventListener('click', () => {
  writeSession(OFFLINE_KEY, '1');
  completeGate();
});
$('authLinkForm').addEventListener('submit', (e) => {
  e.preventDefault();
  submitLinkForm();
});
$('authResend').addEventListener('click', () => resendAttempt());
$('authBack').addEventListener('click', () => authBack());
$('acctAction').addEventListener('click', () => accountAction());
$('profilePictureButton').addEventListener('click', () => {
  if (!auth.session) {
    toast('Sign in to change your profile picture.');
    return;
  }
  $('profilePictureInput').click();
});
$('profilePictureInput').addEventListener('change', (e) => {
  const file = e.target.files?.[0];
  e.target.value = '';
  if (file) changeProfilePicture(file);
});
$('profileRename').addEventListener('click', () => openProfileName());
$('profileNameCancel').addEventListener('click', () => $('profileNameDialog').close());
$('profileNameForm').addEventListener('submit', (e) => {
  e.preventDefault();
  saveProfileName();
});
$('devLogoutOthers').addEventListener('click', () => logOutOtherDevices());
$('devHistoryOpen').addEventListener('click', () => openDeviceHistory());
$('devHistoryClose').addEventListener('click', () => $('devHistoryDialog').close());
$('settingsTab').addEventListener('click', () => loadDevices());
