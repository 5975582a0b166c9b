#include "internal/platform/library.h"

#include <dlfcn.h>

#include <cstdlib>

#include "internal/platform/memory.h"

namespace platform {

errs::Result<void*> OpenLibrary(const std::vector<std::string>& names, std::string_view test_name) {
  std::vector<std::string> tried = names;
#ifdef TOLVANE_TEST_HOOKS
  std::string var = "TOLVANE_TEST_" + std::string(test_name);
  if (const char* lib = std::getenv(var.c_str()); lib != nullptr && *lib != 0) tried = {lib};
#endif
  // What loads from here on is dropped from memory after each agent pass.
  NoteStartLibraries();
  std::string why;
  for (const std::string& name : tried) {
    if (void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return lib;
    // dlerror may have nothing to say.
    const char* e = dlerror();
    if (why.empty()) why = e != nullptr ? e : name + ": cannot be opened";
  }
  if (why.empty()) why = "no library to open";
  return errs::Error::New(why);
}

void* LibrarySymbol(void* lib, const char* name) { return dlsym(lib, name); }

}  // namespace platform
