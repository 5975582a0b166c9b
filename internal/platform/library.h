// Shared libraries opened when first needed instead of at program start:
// the dynamic loader would otherwise map them, and everything they depend
// on, for every run of the command line, most of which never use them.
#pragma once

#include <atomic>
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

// Fills a table of function pointers from an open library; the first
// symbol the library lacks is kept in missing().
class SymbolBinder {
 public:
  explicit SymbolBinder(void* lib) : lib_(lib) {}
  template <class F>
  void operator()(const char* name, F& out) {
    out = missing_.empty() ? reinterpret_cast<F>(LibrarySymbol(lib_, name)) : nullptr;
    if (out == nullptr && missing_.empty()) missing_ = name;
  }
  const std::string& missing() const { return missing_; }

 private:
  void* lib_;
  std::string missing_;
};

// Where a table of type Api comes from.
template <class Api>
struct LibraryTable {
  std::vector<std::string> names;  // tried in order, as OpenLibrary does
  std::string_view test_name;      // TOLVANE_TEST_<test_name> in a test build
  std::string what;                // errors read "cannot load <what>: ..."
  void (*bind)(SymbolBinder&, Api&);
  // Runs once the table is bound (version checks, start-up); its error is
  // the load's error as it is.
  errs::Error (*ready)(const Api&) = nullptr;
};

namespace detail {
template <class Api>
inline std::atomic<bool> tableStarted{false};
}  // namespace detail

// Loads the table of type Api once per process, at the first call, from
// table(): the library opened, every function bound, ready run. Later calls
// return the same table or the same error: "cannot load <what>: <the
// loader's reason>", "cannot load <what>: it has no <symbol>", or ready's.
// The library stays loaded for the life of the process. Each Api type has
// one table.
template <class Api>
errs::Result<const Api*> LoadTable(LibraryTable<Api> (*table)()) {
  struct Loaded {
    Api api{};
    errs::Error err;
  };
  static const Loaded loaded = [&] {
    detail::tableStarted<Api> = true;
    Loaded l;
    const LibraryTable<Api> t = table();
    auto [lib, err] = OpenLibrary(t.names, t.test_name);
    if (err) {
      l.err = errs::Error::New("cannot load " + t.what + ": " + err.Text());
      return l;
    }
    SymbolBinder bind(lib);
    t.bind(bind, l.api);
    if (!bind.missing().empty()) {
      l.err = errs::Error::New("cannot load " + t.what + ": it has no " + bind.missing());
    } else if (t.ready != nullptr) {
      l.err = t.ready(l.api);
    }
    return l;
  }();
  if (loaded.err) return loaded.err;
  return &loaded.api;
}

// Whether LoadTable<Api> has run in this process (tests).
template <class Api>
bool TableLoadStarted() {
  return detail::tableStarted<Api>;
}

}  // namespace platform
