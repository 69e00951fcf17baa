// GLib hands memory between its own threads (the D-Bus worker thread and ours) with futexes that ThreadSanitizer
// does not see, so the allocations and frees that GLib makes would be reported as races. Memory operations called
// from GLib's own libraries are left out; every access made by this program's code is still checked.
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n";
}
