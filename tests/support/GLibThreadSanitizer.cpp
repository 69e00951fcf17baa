// GLib, GIO and libsecret are not built with ThreadSanitizer: they hand memory between their own worker threads and
// ours through futex-based locks and atomics it cannot see, so their allocations, frees and locks would be reported
// as races. Reports inside those libraries are left out; every access made by this program's own code is still
// checked. Test programs that reach D-Bus compile this file in (HALVORIN_GLIB_TSAN_SOURCE).
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libsecret-1.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libsecret-1.so\n"
           "deadlock:libglib-2.0.so\n"
           "deadlock:libgobject-2.0.so\n"
           "deadlock:libgio-2.0.so\n"
           "mutex:libglib-2.0.so\n"
           "mutex:libgobject-2.0.so\n"
           "mutex:libgio-2.0.so\n";
}
