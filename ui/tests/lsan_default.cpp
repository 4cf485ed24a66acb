// Allocations that Qt, fontconfig and the platform libraries keep for the life of the process; named
// here so that every run of the window's test programs (test listing included) knows them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6\nleak:libfontconfig\nleak:libdbus\nleak:libGLX\nleak:libEGL\nleak:libgallium\n"
         "leak:swrast\nleak:libglib\n";
}
