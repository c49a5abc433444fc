// Leaks of system libraries that the Qt dialogs load (fontconfig keeps its configuration until
// exit); the sanitizer's run time reads this list at start-up.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
