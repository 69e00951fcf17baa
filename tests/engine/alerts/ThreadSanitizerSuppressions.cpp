// GLib and GIO are built without ThreadSanitizer and hand memory between the caller and GDBus's own worker thread
// through their futex-based locks, which the sanitizer cannot see; its reports inside them are not ours to fix.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n";
}
