// Sanitizer options for every test binary, read by the runtime before main. The leak
// suppressions come from LSAN_OPTIONS, which ctest sets.
extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
