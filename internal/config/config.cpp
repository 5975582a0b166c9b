/*
 * Works out which server address this computer uses and reads the settings device management
 * pushes. Resolve asks the managed reader first and then the flag, the environment variable, the
 * saved file and the build default, taking the first non-blank value and passing it through
 * Normalize; a malformed value stops the search instead of falling through to the next source.
 * savedServer reads the file that SaveServer writes, unless a ScopedSavedServer has installed
 * another reader function under g_saved_mu. ReadManagedKey runs the defaults tool on the per-user
 * preference file, then the computer-wide one, and ManagedBool and ManagedOff read one key's
 * trimmed, lower-cased word.
 */
#include "internal/config/config.h"

#include <mutex>
#include <utility>

#include "internal/atomicfile/atomicfile.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/format/format.h"
#include "internal/httpc/url.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"

namespace config {

namespace {

constexpr std::string_view kProdServer = "https://chat.tolvane.ai";
constexpr std::string_view kStagingServer = "https://chat.staging.tolvane.ai";

// Any failure gives "", including a missing home, so savedServer never reports an error; trimming
// drops the newline that SaveServer writes after the address.
std::string ReadSaved() {
  auto [path, err] = ServerFile();
  if (err) return "";
  // Unreadable (missing, not a regular file, too large) reads as not saved.
  auto [data, rerr] = atomicfile::ReadFile(path, atomicfile::kSmallFileCap);
  if (rerr) return "";
  return std::string(format::Trim(data));
}

bool IsBlank(std::string_view s) { return format::Trim(s).empty(); }

}  // namespace

namespace {
std::mutex g_saved_mu;
// When null, savedServer reads the real file; held as a shared_ptr so that a copy keeps the
// function alive while it runs.
std::shared_ptr<const std::function<std::string()>> g_saved;  // a test's stand-in
}  // namespace

std::string savedServer() {
  std::shared_ptr<const std::function<std::string()>> read;
  {
    std::lock_guard<std::mutex> lock(g_saved_mu);
    read = g_saved;
  }
  // The pointer is copied under the lock and the function is called after the lock is released, so
  // a slow reader never holds g_saved_mu, and a ScopedSavedServer destroyed in the meantime cannot
  // free the function that is running.
  return read ? (*read)() : ReadSaved();
}

ScopedSavedServer::ScopedSavedServer(std::function<std::string()> read) {
  auto next = std::make_shared<const std::function<std::string()>>(std::move(read));
  std::lock_guard<std::mutex> lock(g_saved_mu);
  // prev_ keeps whatever was installed before, so the destructor puts it back and nested objects
  // restore in reverse order.
  prev_ = std::exchange(g_saved, std::move(next));
}

ScopedSavedServer::~ScopedSavedServer() {
  std::lock_guard<std::mutex> lock(g_saved_mu);
  g_saved = std::move(prev_);
}

std::string Domain(std::string_view flavor) {
  return flavor == "staging" ? "ai.tolvane.desktop.staging" : "ai.tolvane.desktop";
}

std::string DefaultServer(std::string_view flavor) {
  return std::string(flavor == "staging" ? kStagingServer : kProdServer);
}

errs::Result<std::string> Normalize(std::string_view raw) {
  const std::string_view text = format::Trim(raw);
  auto [u, err] = httpc::ParseURL(text);
  if (err) return err;
  if (u.host.empty()) {
    // A bare host name ("acme.example.com", "localhost:8080") parses without
    // a host: say how to write it.
    if (!text.empty() && text.find("://") == std::string_view::npos && text[0] != '/') {
      return errs::Errorf("missing host; write it as https://%s", text);
    }
    return errs::Error::New("missing host");
  }
  const std::string host = u.Hostname();
  // An exact match on the host name, so "LOCALHOST" or "[::1]" still need https.
  const bool loopback = host == "localhost" || host == "127.0.0.1";
  if (u.scheme != "https" && !(u.scheme == "http" && loopback)) {
    return errs::Errorf("scheme %q not allowed, use https", u.scheme);
  }
  if (u.has_user) return errs::Error::New("credentials in URL not allowed");
  return u.scheme + "://" + u.host;
}

errs::Result<Resolved> Resolve(std::string_view flag, const ManagedReader& managed) {
  const std::string flavor(buildinfo::Flavor());
  Resolved r;
  r.MDMDomain = Domain(flavor);
  r.Flavor = flavor;
  // A failed result keeps only MDMDomain and Flavor; ServerURL and Source stay empty and Locked
  // stays false.
  auto failed = [&r](errs::Error err) {
    Resolved only;
    only.MDMDomain = r.MDMDomain;
    only.Flavor = r.Flavor;
    return errs::Result<Resolved>(std::move(only), std::move(err));
  };

  if (managed) {
    auto [value, err] = managed(r.MDMDomain);
    if (err) return failed(errs::Errorf("read managed settings: %w", err));
    // A blank managed value counts as unset and falls through to the other sources, while a
    // non-blank invalid one is an error; only this branch sets Locked.
    if (!IsBlank(value)) {
      auto [url, nerr] = Normalize(value);
      if (nerr) return failed(errs::Errorf("managed ServerUrl: %w", nerr));
      r.ServerURL = url;
      r.Source = "managed";
      r.Locked = true;
      return r;
    }
  }

  // The array order is the precedence. Each getter is a lambda, so the environment and the saved
  // file are read only when every earlier source is blank.
  const std::pair<std::string_view, std::function<std::string()>> candidates[] = {
      {"flag", [&] { return std::string(flag); }},
      {"env", [] { return platform::Getenv("TOLVANE_QUORLIN_SERVER_URL").value_or(""); }},
      {"saved", [] { return savedServer(); }},
      {"default", [&] { return DefaultServer(flavor); }},
  };
  for (const auto& [source, get] : candidates) {
    std::string value = get();
    if (IsBlank(value)) continue;
    auto [url, nerr] = Normalize(value);
    // A bad value ends resolution even when a later source is valid, and the error names its
    // source, e.g. "env server URL: ...".
    if (nerr) return failed(errs::Errorf("%s server URL: %w", source, nerr));
    r.ServerURL = url;
    r.Source = std::string(source);
    return r;
  }
  return failed(errs::Error::New("no server URL"));
}

errs::Result<std::string> ServerFile() {
  // The state folder: on macOS the configuration folder is
  // ~/Library/Application Support.
  std::string home = platform::Home();
  if (home.empty()) return errs::Error::New("$HOME is not defined");
  return home + "/Library/Application Support/" + std::string(buildinfo::BinaryName()) + "/server-url";
}

errs::Result<std::string> SaveServer(std::string_view raw) {
  auto [path, perr] = ServerFile();
  if (perr) return perr;
  // A blank text removes the file, and an already missing file is not an error, so clearing twice
  // succeeds.
  if (IsBlank(raw)) {
    errs::Error err = osfs::Remove(path);
    if (err && !err.Is(osfs::ErrNotExist)) return err;
    return std::string();
  }
  // Normalizing before any disk access leaves an existing file untouched when the address is bad.
  auto [url, nerr] = Normalize(raw);
  if (nerr) return nerr;
  if (auto err = osfs::MkdirAll(osfs::Dir(path), 0700)) return err;
  if (auto err = atomicfile::WriteMode(path, url + "\n", 0600)) return err;
  return url;
}

errs::Result<std::string> ReadManaged(const std::string& domain) {
  return ReadManagedKey(domain, "ServerUrl");
}

errs::Result<std::string> ReadManagedKey(const std::string& domain, const std::string& key) {
  const std::string base = platform::Path(platform::kManagedPreferences);
  std::vector<std::string> candidates;
  const std::string user = platform::UserName();
  // The person's file is tried first, so it wins over the computer's; with no user name only the
  // computer's file is tried.
  if (!user.empty()) candidates.push_back(base + "/" + user + "/" + domain);
  candidates.push_back(base + "/" + domain);
  for (const std::string& c : candidates) {
    // Read nothing from a file that is not there.
    if (!osfs::Exists(c + ".plist")) continue;
    auto [out, err] = proc::Run({platform::Path(platform::kDefaults), "read", c, key});
    // A missing tool also lands here, so the function ends with "" and never returns an error.
    if (err) continue;  // the key is not in this file, or the tool failed
    return std::string(format::Trim(out.out));
  }
  return std::string();
}

namespace {

// A null reader or a failed read gives "", which is neither on nor off.
std::string ManagedWord(const KeyReader& read, std::string_view key) {
  if (!read) return "";
  auto [value, err] = read(Domain(buildinfo::Flavor()), std::string(key));
  if (err) return "";
  return format::Lower(format::Trim(value));
}

}  // namespace

bool ManagedBool(const KeyReader& read, std::string_view key) {
  std::string w = ManagedWord(read, key);
  return w == "1" || w == "yes" || w == "true";
}

// A separate test from ManagedBool, so an unset or unknown word is neither on nor off.
bool ManagedOff(const KeyReader& read, std::string_view key) {
  std::string w = ManagedWord(read, key);
  return w == "0" || w == "no" || w == "false";
}

}  // namespace config
