// Shared by the unit tests: a simulated desktop from a scenario text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "input-helper/simdesktop.h"

namespace input {

inline std::unique_ptr<SimDesktop> loadScenario(const std::string& text) {
  std::string error;
  auto d = SimDesktop::FromJson(text, error);
  EXPECT_TRUE(d) << error;
  return d;
}

}  // namespace input
