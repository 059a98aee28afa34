// The sign-in tests' common steps: a hosted backend stand-in with a back end on it, the page at the
// sign-in form, the browser's round trip through the opener and the deep link, and the account card
// and device list read back in one record.
import { closeEach, startBackend, openPage, fixedTime } from './harness.mjs';
import { startHostedBackend } from './hosted.mjs';
import { settled, waitUntil } from './app.mjs';

// A page expression: the element `id` is shown.
export const shown = (id) => `!document.getElementById('${id}').classList.contains('hidden')`;

// A hosted backend stand-in and a back end that uses it, for `body`.
export async function withHosted(body, { backendOptions = {}, hostedOptions = {} } = {}) {
  let hosted = null;
  let backend = null;
  try {
    hosted = await startHostedBackend({ startAt: fixedTime.getTime(), ...hostedOptions });
    backend = await startBackend({ hosted, ...backendOptions });
    await body({ hosted, backend });
  } finally {
    await closeEach(() => backend?.stop(), () => hosted?.close());
  }
}

// The page opened on `backend`, standing at the sign-in form. `init` runs before the page's scripts.
export async function openSignedOut(backend, { init } = {}) {
  const opened = await openPage(backend);
  if (init) await opened.context.addInitScript(init);
  opened.page.on('dialog', (dialog) => dialog.accept());
  await opened.page.goto(`${backend.baseURL}/`);
  await opened.page.waitForFunction(() => document.getElementById('authScreen').dataset.state === 'form'
    && !document.getElementById('authScreen').classList.contains('hidden'));
  return opened;
}

// What the browser does with the address the page handed to the opener: where it sends it back.
export async function browserReturn(backend, hosted, index = -1) {
  await waitUntil(async () => (await backend.control('shell_record')).opened.length > 0, 'an address for the opener');
  const { opened } = await backend.control('shell_record');
  return { opened: opened.at(index), back: await hosted.browse(opened.at(index)) };
}

export const emitLink = (backend, url) => backend.control('emit', { event: 'deep-link://new-url', payload: [url] });

// Signs in through the Google button, the opener and the returned deep link; answers once the gate
// has opened and the start has come to rest (without a study runtime, on the launch screen).
export async function signIn(backend, hosted, page) {
  await page.click('#authGoogle');
  const { back } = await browserReturn(backend, hosted);
  await emitLink(backend, back);
  await page.waitForFunction(() => document.getElementById('authScreen').classList.contains('hidden'));
  await settled(page);
}

export const startArgs = async (backend) => (await backend.control('calls', { arguments: true })).filter((c) => c.name === 'start_runtime').map((c) => c.args);

export function account() {
  const text = (id) => document.getElementById(id).textContent;
  return {
    acctName: text('acctName'), acctEmail: text('acctEmail'), acctAction: text('acctAction'),
    acctActionDisabled: document.getElementById('acctAction').disabled, profileName: text('profileName'),
    avatar: text('acctAvatar'), avatarImage: document.querySelector('#acctAvatar img')?.getAttribute('src') ?? null,
    devices: [...document.querySelectorAll('#devList .dev-row')].map((row) => ({
      me: row.classList.contains('is-me'),
      name: row.querySelector('strong').textContent,
      badge: row.querySelector('.dev-badge')?.textContent ?? null,
      line: row.querySelector('small').textContent,
      out: row.querySelector('.dev-out').disabled ? 'disabled' : 'enabled',
    })),
    note: document.getElementById('devNote').classList.contains('hidden') ? null : text('devNote'),
    others: document.getElementById('devLogoutOthers').disabled ? 'disabled' : 'enabled',
  };
}

// The settings view has no opener of its own yet: the tests show it in the workspace.
export const openSettings = (page) => page.evaluate(() => {
  for (const id of ['launchScreen', 'welcome', 'recentCard']) document.getElementById(id).classList.add('hidden');
  for (const id of ['workspace', 'settingsView']) document.getElementById(id).classList.remove('hidden');
  document.getElementById('settingsTab').click();
});

