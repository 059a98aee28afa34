// The start-up chain: the sign-in gate, the voice-setup gate, the background update checks, then
// the start decision. It runs once the page has run all its scripts, so that every function it
// reaches (the cloud sync's, the navigation's) is there and wrapped as the later scripts wrap it.
(async () => {
  if (document.readyState === 'loading') await new Promise((resolve) => document.addEventListener('DOMContentLoaded', resolve, { once: true }));
  await authGate();
  await modelSetupGate();
  distStartBackgroundChecks();
  await checkStartup();
})().catch((err) => dbg(`CRITICAL STARTUP FAILURE: ${stackOf(err)}`));
