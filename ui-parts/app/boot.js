// The start-up chain, started here at the end of the account section while the rest of the
// script goes on setting itself up: the sign-in gate, the voice-setup gate, the background update
// checks, then the start decision.
(async () => {
  await authGate();
  await modelSetupGate();
  distStartBackgroundChecks();
  await checkStartup();
})().catch((err) => dbg(`CRITICAL STARTUP FAILURE: ${stackOf(err)}`));
