// Stand-in for macOS's /usr/bin/security with a keychain kept in a file.
// It knows the command lines the program uses:
//   default-keychain -d user
//   find-generic-password -s SVC -a ACCT -w
//   add-generic-password [-U] -s SVC -a ACCT -w SECRET
//   delete-generic-password -s SVC -a ACCT
//   -i   (the commands above, one per line on standard input; words are
//        separated by spaces and a double-quoted part may hold spaces)
// State folder: $TOLVANE_STANDIN_STATE, else the folder of the path it was
// started as. In it:
//   security-store.json  {"items": [{"service", "account", "secret"}, ...]}
//   security-calls.log   "argv" and the arguments, tab-separated, per call;
//                        "stdin" and the line for each line read with -i
//   login.keychain-db    the default keychain that default-keychain prints
//   no-keychain          when present, default-keychain fails
//   fail-add             when present, add-generic-password fails
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "standin_common.h"

namespace {

constexpr int kNotFound = 44;
constexpr int kDuplicate = 45;

std::string g_state;

std::string StatePath(const char* name) { return g_state + "/" + name; }

// Holds the store's lock file for the life of the process, so that
// concurrent calls see each other's changes whole.
void LockStore() {
  static int fd = -1;
  if (fd >= 0) return;
  fd = open(StatePath("security-store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) flock(fd, LOCK_EX);
}

nlohmann::json LoadStore() {
  LockStore();
  std::string text = standin::Read(StatePath("security-store.json"));
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) j = nlohmann::json::object();
  if (!j.contains("items") || !j["items"].is_array()) j["items"] = nlohmann::json::array();
  return j;
}

bool SaveStore(const nlohmann::json& j) {
  return standin::Replace(StatePath("security-store.json"),
                          j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

struct Args {
  std::optional<std::string> service, account, secret, domain;
  bool print_secret = false;
  bool update = false;
};

int Usage(const std::string& cmd, const std::string& why) {
  std::cerr << "security: " << cmd << ": " << why << "\n";
  return 2;
}

// Parses the options of one command; `w_takes_value` tells -w's two forms
// apart (find prints the secret, add sets it).
std::optional<Args> Parse(const std::vector<std::string>& words, bool w_takes_value, int& rc) {
  Args a;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto value = [&](std::optional<std::string>& into) {
      if (i + 1 >= words.size()) return false;
      into = words[++i];
      return true;
    };
    bool ok = true;
    if (w == "-s") {
      ok = value(a.service);
    } else if (w == "-a") {
      ok = value(a.account);
    } else if (w == "-d") {
      ok = value(a.domain);
    } else if (w == "-w" && w_takes_value) {
      ok = value(a.secret);
    } else if (w == "-w") {
      a.print_secret = true;
    } else if (w == "-U") {
      a.update = true;
    } else {
      ok = false;
    }
    if (!ok) {
      rc = Usage(words[0], "unsupported or incomplete option " + w);
      return std::nullopt;
    }
  }
  return a;
}

bool Matches(const nlohmann::json& item, const Args& a) {
  return (!a.service || item.value("service", "") == *a.service) &&
         (!a.account || item.value("account", "") == *a.account);
}

int DefaultKeychain(const std::vector<std::string>& words) {
  int rc = 0;
  auto a = Parse(words, false, rc);
  if (!a) return rc;
  if (a->domain && *a->domain != "user") return Usage(words[0], "only the user domain is known");
  if (standin::Exists(StatePath("no-keychain"))) {
    std::cerr << "security: SecKeychainCopyDefault: A default keychain could not be found.\n";
    return 1;
  }
  std::cout << "    \"" << StatePath("login.keychain-db") << "\"\n";
  return 0;
}

int Find(const std::vector<std::string>& words) {
  int rc = 0;
  auto a = Parse(words, false, rc);
  if (!a) return rc;
  nlohmann::json store = LoadStore();
  for (const auto& item : store["items"]) {
    if (!Matches(item, *a)) continue;
    if (a->print_secret) {
      std::cout << item.value("secret", "") << "\n";
    } else {
      std::cout << "class: \"genp\"\nattributes:\n    \"acct\"<blob>=\"" << item.value("account", "")
                << "\"\n    \"svce\"<blob>=\"" << item.value("service", "") << "\"\n";
    }
    return 0;
  }
  std::cerr << "security: SecCopyItemFromKeychain: The specified item could not be found in the "
               "keychain.\n";
  return kNotFound;
}

int Add(const std::vector<std::string>& words) {
  int rc = 0;
  auto a = Parse(words, true, rc);
  if (!a) return rc;
  if (!a->service || !a->account || !a->secret) {
    return Usage(words[0], "-s, -a and -w are needed here");
  }
  if (standin::Exists(StatePath("fail-add"))) {
    std::cerr << "security: SecKeychainItemCreateFromContent (<default>): The user name or "
                 "passphrase you entered is not correct.\n";
    return 1;
  }
  nlohmann::json store = LoadStore();
  for (auto& item : store["items"]) {
    if (!Matches(item, *a)) continue;
    if (!a->update) {
      std::cerr << "security: SecKeychainItemCreateFromContent (<default>): The specified item "
                   "already exists in the keychain.\n";
      return kDuplicate;
    }
    item["secret"] = *a->secret;
    return SaveStore(store) ? 0 : 1;
  }
  store["items"].push_back({{"service", *a->service}, {"account", *a->account}, {"secret", *a->secret}});
  return SaveStore(store) ? 0 : 1;
}

int Delete(const std::vector<std::string>& words) {
  int rc = 0;
  auto a = Parse(words, false, rc);
  if (!a) return rc;
  nlohmann::json store = LoadStore();
  auto& items = store["items"];
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (!Matches(*it, *a)) continue;
    items.erase(it);
    if (!SaveStore(store)) return 1;
    std::cout << "password has been deleted.\n";
    return 0;
  }
  std::cerr << "security: SecKeychainSearchCopyNext: The specified item could not be found in the "
               "keychain.\n";
  return kNotFound;
}

int Command(const std::vector<std::string>& words) {
  if (words.empty()) return 0;
  const std::string& cmd = words[0];
  if (cmd == "default-keychain") return DefaultKeychain(words);
  if (cmd == "find-generic-password") return Find(words);
  if (cmd == "add-generic-password") return Add(words);
  if (cmd == "delete-generic-password") return Delete(words);
  std::cerr << "security: unknown command \"" << cmd << "\"\n";
  return 2;
}

// Splits an interactive line into words: spaces and tabs separate them, and
// a double-quoted part (which may hold spaces) belongs to the word it is in.
std::optional<std::vector<std::string>> SplitLine(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string w;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (line[i] == '"') {
        size_t close = line.find('"', i + 1);
        if (close == std::string::npos) return std::nullopt;
        w += line.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        w += line[i++];
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

int Interactive() {
  int rc = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    standin::AppendLine(StatePath("security-calls.log"), "stdin\t" + line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto words = SplitLine(line);
    if (!words) {
      std::cerr << "security: unbalanced quotes\n";
      rc = 1;
      continue;
    }
    if (int r = Command(*words); r != 0) rc = r;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  g_state = standin::Env("TOLVANE_STANDIN_STATE");
  if (g_state.empty()) g_state = standin::InvokedDir(argv[0]);
  std::vector<std::string> words(argv + 1, argv + argc);
  standin::AppendLine(StatePath("security-calls.log"), "argv\t" + standin::JoinTabs(words));
  if (words.empty()) return Usage("security", "no command");
  if (words[0] == "-i") {
    if (words.size() > 1) return Usage("-i", "takes no more words");
    return Interactive();
  }
  return Command(words);
}
