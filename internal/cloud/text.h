// Reading and showing what the cloud sends: event data fields, the
// one-line reason for a failure, and text made safe for a terminal.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace cloud {

// The first of `paths` (dot-separated object keys and list positions) that
// ends at a JSON string that is not blank, untrimmed; empty when none does
// or the data is not an object.
std::string str(std::string_view data, std::initializer_list<std::string_view> paths);

// The one-line reason shown to the person for a failure of a cloud call;
// `address` is the gateway named when it cannot be reached.
std::string explain(const errs::Error& err, std::string_view address);

// Cloud text as a terminal may show it: control characters other than line
// feed and tab, DEL, the C1 controls and bytes that are not UTF-8 become
// U+FFFD, so nothing the cloud sends can move the cursor, retitle the
// window or talk to the terminal.
std::string Printable(std::string_view text);

}  // namespace cloud
