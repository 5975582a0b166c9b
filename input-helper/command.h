// The wire record of one input line and its strict decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace input {

// One command. JSON keys are exactly the field names. Every field but op is
// optional: a missing key and a JSON null both leave it empty, and whoever
// reads a field decides what empty means.
struct Command {
  std::string op;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> toX;
  std::optional<double> toY;
  std::optional<std::string> button;
  std::optional<int64_t> count;
  std::optional<int32_t> dx;
  std::optional<int32_t> dy;
  std::optional<std::string> text;
  std::optional<uint16_t> key;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::vector<std::string>> denyBundles;
  std::optional<std::vector<std::string>> allowApps;
  std::optional<bool> refuseSecure;
  std::optional<std::vector<std::string>> viewOnlyApps;
  std::optional<std::vector<std::string>> clickOnlyApps;
  std::optional<bool> on;
  std::optional<int64_t> generation;
  std::optional<std::string> app;
  std::optional<double> waitSeconds;
  std::optional<std::string> query;
  std::optional<bool> runningOnly;
  std::optional<uint32_t> displayId;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> maxEdge;
  std::optional<std::vector<std::string>> excludeBundles;
  std::optional<std::vector<int32_t>> excludePids;
  std::optional<std::vector<double>> region;
  std::optional<std::vector<uint32_t>> windowIds;
  std::optional<std::string> raise;
  std::optional<uint32_t> windowId;
  std::optional<std::vector<double>> frame;
  std::optional<bool> stepAside;
};

// Decodes one line as one JSON object. Empty when the text is not a single
// JSON object, when "op" is missing, null or not a string, or when a field
// holds a value of another JSON type or a number its type cannot hold (a
// fraction for an integer, a value outside the integer's range, a number
// too large for a double). Keys that are not field names are ignored; of a
// key given twice the last value counts. An integer written with a zero
// fraction or an exponent (1.0, 1e2) is accepted.
std::optional<Command> DecodeCommand(std::string_view line);

// Exact reading of a JSON number's text as a whole number: empty when the
// text has a non-zero fraction or its value lies outside [lo, hi]. Exposed
// for tests.
std::optional<int64_t> WholeNumber(std::string_view text, int64_t lo, int64_t hi);

}  // namespace input
