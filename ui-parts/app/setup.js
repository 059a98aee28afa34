// Updates and first-launch voice setup. For now: the voice-setup gate lets the start-up chain pass
// and no background update checks run; the setup section replaces both.

async function modelSetupGate() {}

function distStartBackgroundChecks() {}
