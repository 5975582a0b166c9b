// Shared by the stand-in tools: where a stand-in keeps its state and how it
// writes its files.
#pragma once

#include <string>
#include <vector>

namespace standin {

// The folder of the path this program was started as: argv[0] when it holds
// a slash, else its match on PATH. A symbolic link is not followed, so a
// stand-in linked into a test root keeps its state there.
std::string InvokedDir(const char* argv0);

// The value of an environment variable, or empty.
std::string Env(const char* name);

bool Exists(const std::string& path);
// The whole file, or empty.
std::string Read(const std::string& path);
// Replaces path with data through a temporary file and a rename.
bool Replace(const std::string& path, const std::string& data);
// Appends one line in a single write, so that concurrent calls do not mix.
void AppendLine(const std::string& path, const std::string& line);

std::string JoinTabs(const std::vector<std::string>& words);

}  // namespace standin
