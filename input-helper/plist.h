// Reading application bundles' information dictionaries, for the simulated
// desktop: the XML property list of "Contents/Info.plist" and the
// "InfoPlist.strings" of a localization.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "input-helper/desktop.h"

namespace input {

// The top-level dictionary of an XML property list: text values as text,
// every other value (numbers, flags, lists, dictionaries, dates, data) as a
// non-text entry. Empty when the text is not such a property list.
std::optional<PlistDict> ParsePlistXml(std::string_view text);

// A strings file ("Key" = "Value"; lines, comments allowed). Empty when the
// text does not parse.
std::optional<PlistDict> ParseStringsFile(std::string_view text);

}  // namespace input
