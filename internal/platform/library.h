// Shared libraries opened when first needed instead of at program start:
// the dynamic loader would otherwise map them, and everything they depend
// on, for every run of the command line, most of which never use them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace platform {

// Opens the first of names that loads (dlopen, symbols bound now and kept
// local). The library stays loaded for the life of the process. The error
// gives the loader's reason for the first name. A build with
// TOLVANE_TEST_HOOKS opens the library named by TOLVANE_TEST_<test_name>
// instead, when that is set (tests hide a library that way).
errs::Result<void*> OpenLibrary(const std::vector<std::string>& names, std::string_view test_name);

// The address of symbol name in lib, or null.
void* LibrarySymbol(void* lib, const char* name);

// Binds a function pointer to symbol name; on failure sets missing to name.
// Meant to be chained with && over a table of functions.
template <class F>
bool BindSymbol(void* lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(LibrarySymbol(lib, name));
  if (out == nullptr) missing = name;
  return out != nullptr;
}

}  // namespace platform
