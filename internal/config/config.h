// Which organization server this computer talks to, and the settings that
// device management pushes: the server address (managed > --server >
// environment > saved file > build default), its only accepted form, the
// saved "server-url" file, and the managed-preference readers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/jsonx/record.h"

namespace config {

// Where an address came from: "managed", "flag", "env", "saved" or "default".
using Source = std::string;

struct Resolved {
  static constexpr std::string_view kJSONName = "config.Resolved";
  std::string ServerURL;  // normalized
  config::Source Source;
  bool Locked = false;    // set by device management
  std::string MDMDomain;  // this build's managed-preference domain
  std::string Flavor;     // "prod" or "staging"
};

// As "config show --json" prints it.
template <class V>
void Fields(V& v, Resolved& r) {
  v("server_url", r.ServerURL);
  v("source", r.Source);
  v("locked", r.Locked);
  v("mdm_domain", r.MDMDomain);
  v("flavor", r.Flavor);
}

// A domain's managed server address ("" when not set).
using ManagedReader = std::function<errs::Result<std::string>(const std::string& domain)>;
// One key of a domain ("" when not set).
using KeyReader =
    std::function<errs::Result<std::string>(const std::string& domain, const std::string& key)>;

// "ai.tolvane.desktop", or "ai.tolvane.desktop.staging" for the staging flavor.
std::string Domain(std::string_view flavor);
// The built-in server of a flavor.
std::string DefaultServer(std::string_view flavor);

// The address in use. `managed` may be empty (device management is then not
// consulted). A failed result still carries MDMDomain and Flavor.
errs::Result<Resolved> Resolve(std::string_view flag, const ManagedReader& managed);

// The only accepted form of an address: "https://host[:port]" (or http for
// exactly "localhost" and "127.0.0.1"), no credentials; path, query and
// fragment dropped.
errs::Result<std::string> Normalize(std::string_view raw);

// The saved file: the configuration folder + program name + "server-url".
errs::Result<std::string> ServerFile();
// Normalizes and saves `raw`; a blank text removes the file and gives "".
errs::Result<std::string> SaveServer(std::string_view raw);
// Reads the saved address; any failure reads as "".
std::string savedServer();
// Makes savedServer answer with `read` for the life of the object (tests);
// safe while other threads call savedServer.
class ScopedSavedServer {
 public:
  explicit ScopedSavedServer(std::function<std::string()> read);
  ~ScopedSavedServer();
  ScopedSavedServer(const ScopedSavedServer&) = delete;
  ScopedSavedServer& operator=(const ScopedSavedServer&) = delete;

 private:
  std::shared_ptr<const std::function<std::string()>> prev_;
};

// The domain's "ServerUrl" through ReadManagedKey.
errs::Result<std::string> ReadManaged(const std::string& domain);
// The key from the person's own managed preferences, else the computer's,
// through the defaults tool; "" when neither has it. Never an error.
errs::Result<std::string> ReadManagedKey(const std::string& domain, const std::string& key);

// On only for "1", "yes" or "true" (trimmed, any case) in this build's domain.
bool ManagedBool(const KeyReader& read, std::string_view key);
// Off only for "0", "no" or "false"; a key that is not set is never off.
bool ManagedOff(const KeyReader& read, std::string_view key);

}  // namespace config
