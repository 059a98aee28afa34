// Account sign-in and devices. For now: no account features (offline mode); the sign-in gate lets
// the start-up chain pass, and no session exists. The account section replaces these.

const auth = { client: null, session: null };

async function authGate() {}

async function markCurrentDeviceLoggedOut() {}

// Signs the session out on this computer only.
async function signOutLocally() {}
