// libdbus, loaded by Qt's X11 platform, keeps a buffer for the life of the
// process that LeakSanitizer reports at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
