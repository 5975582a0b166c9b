// The cloud Claude Code session in the terminal: the cloud client of a
// command, the remembered conversation per folder, and the session's runner.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "internal/cli/cli.h"
#include "internal/cloud/cloud.h"
#include "internal/store/store.h"
#include "internal/timeutil/timeutil.h"

namespace cli {

// The cloud client for the saved sign-in, with tokens from auth::fresh, and
// that sign-in. Fails with the sign-in's error (store::ErrNotSignedIn, ...).
errs::Result<std::pair<cloud::Client, store::Session>> cloudClient(const Env& env);

// Whether the descriptor is a terminal (the null device is not).
bool isTerminal(int fd);

struct LastConversation {
  static constexpr std::string_view kJSONName = "cli.lastConversation";
  std::string ConversationID;
  timeutil::Time At;
};

// "cloud-sessions.json": the last conversation per working folder; a
// missing or unreadable file reads as empty.
std::map<std::string, LastConversation> readLast();
// Records the folder's conversation under a lock, re-reading the file first
// so that concurrent sessions keep each other's entries.
errs::Error rememberLast(const std::string& folder, const std::string& conversation, timeutil::Time at);

}  // namespace cli
