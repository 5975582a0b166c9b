// The per-user launchd job that runs the background agent: its label, the
// job file in ~/Library/LaunchAgents, and loading, restarting and removing
// it with launchctl in the person's GUI domain.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/platform/seam.h"

namespace agent {

// "ai.tolvane.quorlin", with ".staging" in a staging build.
std::string Label();

// The job file's path and its whole text for an operating system ("darwin").
std::pair<std::string, std::string> UnitFor(std::string_view os, const std::string& program,
                                            const std::string& home);

struct Unit {
  std::string path;
  std::string text;
};

// Writes the job file and loads (or restarts) the job. Refused for root.
errs::Result<Unit> Install(const std::string& program, const std::string& home);
// Stops the job and removes its file; nothing to do without a file.
errs::Error Uninstall(const std::string& home);
// Whether the job file exists.
bool Installed(const std::string& home);

// Runs a command given as words and returns its standard output and error
// together; an error when it could not start or exited non-zero. A first
// word "launchctl" runs the system's tool at its fixed path, never one
// found on the search path.
extern platform::Seam<errs::Result<std::string>(const std::vector<std::string>& words)> runCommand;
// How long a bootout is waited for, and how often the job is looked at.
extern std::chrono::milliseconds bootoutWait;
extern std::chrono::milliseconds bootoutPoll;

std::vector<std::vector<std::string>> stopCommands();
// Whether launchctl's output says the job is not loaded.
bool notLoaded(std::string_view output);
// Whether `launchctl print` shows a job that runs `program`.
bool runsProgram(std::string_view print_output, std::string_view program);
errs::Error writeUnit(const std::string& path, const std::string& text);
errs::Error launchdLoad(const std::string& path, const std::string& program, int uid);

}  // namespace agent
