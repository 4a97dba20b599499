// Support of the Node tests for the sanitized build: its children (orvaned, the fakes) write an
// AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer report to standard error when they
// find a fault, and a test must fail on it even when every request it made was answered.

// The sanitizer settings of this process, for children started with an environment of their own.
export function sanitizerEnv() {
  const env = {};
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  return env;
}

export function hasSanitizerReport(text) {
  return /ERROR: (Address|Leak)Sanitizer|: runtime error: |SUMMARY: UndefinedBehaviorSanitizer/.test(text);
}

// Throws when the child `name` was ended by a signal the test did not send (`signal`, from before
// the test stopped it) or its standard error holds a sanitizer report.
export function assertChildSound(name, { signal, stderr }) {
  if (!signal && !hasSanitizerReport(stderr)) return;
  throw new Error(`${name} crashed or reported a fault${signal ? ' (ended by ' + signal + ')' : ''}; ` +
    `its standard error:\n${stderr.slice(-20000)}`);
}
