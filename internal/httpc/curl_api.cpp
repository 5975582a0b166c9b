#include "internal/httpc/curl_api.h"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/library.h"

namespace httpc::detail {
namespace {

#ifdef __APPLE__
constexpr const char* kLibraries[] = {"/usr/lib/libcurl.4.dylib", "libcurl.4.dylib"};
#else
constexpr const char* kLibraries[] = {"libcurl.so.4", "libcurl-gnutls.so.4"};
#endif

struct Loaded {
  CurlApi api{};
  errs::Error err;
};

using platform::BindSymbol;

std::atomic<bool> g_started{false};

Loaded Load() {
  g_started = true;
  Loaded l;
  auto [lib, oerr] = platform::OpenLibrary({std::begin(kLibraries), std::end(kLibraries)}, "LIBCURL");
  if (oerr) {
    l.err = errs::Error::New(std::string("cannot load libcurl (") + kMinCurlText +
                             " or newer is needed): " + oerr.Text());
    return l;
  }
  CurlApi& a = l.api;
  std::string missing;
  bool ok = BindSymbol(lib, "curl_global_init", a.global_init, missing) &&
            BindSymbol(lib, "curl_easy_init", a.easy_init, missing) &&
            BindSymbol(lib, "curl_easy_cleanup", a.easy_cleanup, missing) &&
            BindSymbol(lib, "curl_easy_setopt", a.easy_setopt, missing) &&
            BindSymbol(lib, "curl_easy_getinfo", a.easy_getinfo, missing) &&
            BindSymbol(lib, "curl_easy_strerror", a.easy_strerror, missing) &&
            BindSymbol(lib, "curl_multi_init", a.multi_init, missing) &&
            BindSymbol(lib, "curl_multi_cleanup", a.multi_cleanup, missing) &&
            BindSymbol(lib, "curl_multi_add_handle", a.multi_add_handle, missing) &&
            BindSymbol(lib, "curl_multi_remove_handle", a.multi_remove_handle, missing) &&
            BindSymbol(lib, "curl_multi_perform", a.multi_perform, missing) &&
            BindSymbol(lib, "curl_multi_poll", a.multi_poll, missing) &&
            BindSymbol(lib, "curl_multi_info_read", a.multi_info_read, missing) &&
            BindSymbol(lib, "curl_share_init", a.share_init, missing) &&
            BindSymbol(lib, "curl_share_cleanup", a.share_cleanup, missing) &&
            BindSymbol(lib, "curl_share_setopt", a.share_setopt, missing) &&
            BindSymbol(lib, "curl_slist_append", a.slist_append, missing) &&
            BindSymbol(lib, "curl_slist_free_all", a.slist_free_all, missing) &&
            BindSymbol(lib, "curl_version_info", a.version_info, missing);
  if (!ok) {
    l.err = errs::Error::New(std::string("cannot load libcurl (") + kMinCurlText +
                             " or newer is needed): it has no " + missing);
    return l;
  }
  const curl_version_info_data* info = a.version_info(CURLVERSION_NOW);
  if (info == nullptr) {
    l.err = CheckVersion(0, "unknown");
    return l;
  }
  if (auto err = CheckVersion(info->version_num, info->version)) {
    l.err = err;
    return l;
  }
  if (a.global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    l.err = errs::Error::New("cannot start libcurl");
  }
  // The library stays loaded for the life of the process.
  return l;
}

}  // namespace

errs::Error CheckVersion(unsigned version_num, const char* version) {
  if (version_num >= kMinCurlVersion) return {};
  return errs::Error::New(std::string("libcurl ") + (version != nullptr ? version : "unknown") +
                          " is too old: " + kMinCurlText + " or newer is needed");
}

bool CurlLoadStarted() { return g_started; }

errs::Result<const CurlApi*> LoadCurl() {
  static const Loaded loaded = Load();
  if (loaded.err) return loaded.err;
  return &loaded.api;
}

}  // namespace httpc::detail
