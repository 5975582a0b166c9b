/*
 * Finds libcurl at run time: the table lists the library files to try on each platform, binds
 * every needed function by its exported name into a CurlApi, then checks the version and runs
 * global initialisation. LoadCurl passes the table builder to platform::LoadTable. CheckVersion is
 * exposed so the version rule can be tested alone.
 */
#include "internal/httpc/curl_api.h"

#include <string>

#include "internal/platform/library.h"

namespace httpc::detail {
namespace {

// The field types come from libcurl's own declarations by decltype, so each bound address has the
// matching signature.
void bindCurl(platform::SymbolBinder& bind, CurlApi& a) {
  bind("curl_global_init", a.global_init);
  bind("curl_easy_init", a.easy_init);
  bind("curl_easy_cleanup", a.easy_cleanup);
  bind("curl_easy_setopt", a.easy_setopt);
  bind("curl_easy_getinfo", a.easy_getinfo);
  bind("curl_easy_strerror", a.easy_strerror);
  bind("curl_multi_init", a.multi_init);
  bind("curl_multi_cleanup", a.multi_cleanup);
  bind("curl_multi_add_handle", a.multi_add_handle);
  bind("curl_multi_remove_handle", a.multi_remove_handle);
  bind("curl_multi_perform", a.multi_perform);
  bind("curl_multi_poll", a.multi_poll);
  bind("curl_multi_info_read", a.multi_info_read);
  bind("curl_share_init", a.share_init);
  bind("curl_share_cleanup", a.share_cleanup);
  bind("curl_share_setopt", a.share_setopt);
  bind("curl_slist_append", a.slist_append);
  bind("curl_slist_free_all", a.slist_free_all);
  bind("curl_version_info", a.version_info);
}

// A new enough library, started once.
errs::Error readyCurl(const CurlApi& a) {
  const curl_version_info_data* info = a.version_info(CURLVERSION_NOW);
  // With no version info the library counts as version 0, which is below any minimum, so it is
  // reported too old.
  if (info == nullptr) return CheckVersion(0, "unknown");
  if (auto err = CheckVersion(info->version_num, info->version)) return err;
  // Runs only after the version check has passed, so a library that is too old is never
  // initialised.
  if (a.global_init(CURL_GLOBAL_ALL) != CURLE_OK) return errs::Error::New("cannot start libcurl");
  return {};
}

platform::LibraryTable<CurlApi> table() {
  return {
#ifdef __APPLE__
      .names = {"/usr/lib/libcurl.4.dylib", "libcurl.4.dylib"},
#else
      .names = {"libcurl.so.4", "libcurl-gnutls.so.4"},
#endif
      .test_name = "LIBCURL",
      .what = std::string("libcurl (") + kMinCurlText + " or newer is needed)",
      .bind = bindCurl,
      .ready = readyCurl,
  };
}

}  // namespace

errs::Error CheckVersion(unsigned version_num, const char* version) {
  // version_num packs major, minor and patch in hex bytes: 7.66.0 is 0x074200, and 7.88.1 is
  // 0x075801, which passes.
  if (version_num >= kMinCurlVersion) return {};
  return errs::Error::New(std::string("libcurl ") + (version != nullptr ? version : "unknown") +
                          " is too old: " + kMinCurlText + " or newer is needed");
}

bool CurlLoadStarted() { return platform::TableLoadStarted<CurlApi>(); }

errs::Result<const CurlApi*> LoadCurl() { return platform::LoadTable(table); }

}  // namespace httpc::detail
