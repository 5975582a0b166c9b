// Runs the built tolvane-input over pipes, the way its caller does.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace inpute2e {

using json = nlohmann::json;

struct Result {
  std::vector<std::string> lines;  // standard output, one entry per line (no line feed)
  std::vector<json> replies;       // the same lines parsed (null for a line that does not parse)
  std::vector<std::string> events;  // event log lines
  std::vector<json> parsedEvents;   // the same parsed (null where they do not parse)
  std::string err;                  // standard error
  int status = -1;                  // exit status; -1 when killed
  bool timedOut = false;
  bool endsWithLineFeed = true;
};

// The path of a scenario file of this folder, by name ("" for none).
std::string Scenario(const std::string& name);

// Starts the program with the scenario, writes input (and closes standard
// input), and collects everything until it exits; a run that takes longer
// than the limit is killed and marked timed out.
Result RunHelper(const std::string& input, const std::string& scenario = "", int limitSeconds = 60);

// Joins lines with line feeds, a final one included.
std::string Lines(const std::vector<std::string>& lines);

}  // namespace inpute2e
