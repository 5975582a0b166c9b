// The organization's rules as the people who use this computer last
// received them: each person's signed policy copy, read safely as root,
// verified, remembered for 30 days in "managed-state.json", and combined
// into the strictest rule.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/jsonx/record.h"
#include "internal/policy/policy.h"
#include "internal/timeutil/timeutil.h"

namespace managed {

// "allow" < "report" < "enforce" (trimmed, any case; anything else "allow").
std::string parseRule(std::string_view text);
std::string stricter(std::string_view a, std::string_view b);

// HOME/Library/Application Support, and the person's policy copy in it.
std::string userConfigDir(const std::string& home);
std::string PolicyFile(const std::string& home);
// The copy's text, trimmed. Root reads a file another account controls:
// the folders on the way are walked from the home folder without following
// a link, and the copy is opened without following one or blocking, and
// must be a regular file of the home's owner, at most 64 KiB.
errs::Result<std::string> readPolicyFile(const std::string& home, const std::string& path);
// The entries of /Users (under the root), hidden ones (".localized") and
// shared and guest homes left out, sorted.
std::vector<std::string> homes(const std::string& root);

struct personRecord {
  static constexpr std::string_view kJSONName = "managed.personRecord";
  std::string Org;
  std::string User;
  std::string Rule;
  std::string Secrets;
  std::string Skills;
  timeutil::Time Issued;
  timeutil::Time Seen;
};
template <class V>
void Fields(V& v, personRecord& p) {
  v("org", p.Org);
  v("user", p.User);
  v("rule", p.Rule);
  v("secrets", p.Secrets, jsonx::OmitEmpty);
  v("skills", p.Skills, jsonx::OmitEmpty);
  v("issued", p.Issued);
  v("seen", p.Seen);
}

struct OrgRule {
  std::string Rule = "allow";
  std::string Secrets = "allow";
  std::string Skills = "allow";
  int PeopleSeen = 0;
  std::vector<std::string> Notes;
};

struct orgState {
  static constexpr std::string_view kJSONName = "managed.orgState";
  std::string Server;
  std::map<std::string, personRecord> People;
  // The rules of everybody seen within 30 days of `now`.
  OrgRule rule(const timeutil::Time& now) const;
};
template <class V>
void Fields(V& v, orgState& s) {
  v("server", s.Server);
  v("people", s.People);
}

std::string statePath(const std::string& root);
// The record of `server`; empty when missing, not a regular file, not
// root's (unless under a fake root), unreadable or of another server.
orgState loadState(const std::string& root, const std::string& server);
errs::Error saveState(const std::string& root, const std::string& server,
                      const std::map<std::string, personRecord>& people);
OrgRule RecordedOrgRule(const std::string& root, const std::string& server, const timeutil::Time& now);
// Removes the record, only through folders machineFolderSafe accepts.
errs::Error ForgetOrgRules(const std::string& root);

using VerifyFunc = std::function<errs::Result<policy::Verified>(std::string_view)>;
// Reads every person's copy, updates the record and combines.
OrgRule ResolveOrgRule(const std::string& root, const std::string& server, const VerifyFunc& verify,
                       const timeutil::Time& now);

}  // namespace managed
