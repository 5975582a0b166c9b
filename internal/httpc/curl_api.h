// libcurl reached through a table of its functions, loaded on the first
// request instead of at program start: most runs of tolvane-quorlin (help,
// version, token with a fresh token, secret-check) never touch the network,
// and loading libcurl with its dozens of libraries would triple their start.
#pragma once

// The older protocol options stay in use as a fallback for old libcurl.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include "internal/errs/errs.h"

namespace httpc::detail {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_version_info) version_info;
};

// The oldest libcurl the client works with: curl_multi_poll came in 7.66.
inline constexpr unsigned kMinCurlVersion = 0x074200;
inline constexpr const char* kMinCurlText = "7.66";

// Loads and initialises libcurl once; later calls return the same table or
// the same error. A test build opens the library named by
// TOLVANE_TEST_LIBCURL instead of the system's, when that is set.
errs::Result<const CurlApi*> LoadCurl();

// Empty when the library's version (as curl_version_info gives it) is new
// enough; otherwise the error saying which is needed.
errs::Error CheckVersion(unsigned version_num, const char* version);

// Whether LoadCurl has run in this process (tests).
bool CurlLoadStarted();

}  // namespace httpc::detail
