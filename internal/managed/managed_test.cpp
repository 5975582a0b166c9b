/*
 * Checks that the desktop app's bootstrap address is read from the account's managed-preferences
 * folder before the computer-wide one, with its whitespace trimmed.
 */
#include <gtest/gtest.h>

#include "internal/managed/managed.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"

namespace managed {
namespace {

TEST(BootstrapURL, ThePersonsProfileComesFirst) {
  testsupport::TempDir root;
  platform::ScopedOverrides over(platform::Overrides{.root = root.path()});
  testsupport::InstallDefaults(root.path());
  const std::string domain = "com.anthropic.claudefordesktop";
  // With no managed plist installed yet, both folders are missing and the result is empty.
  EXPECT_EQ(claudeDesktopBootstrapURL("ada"), "");
  testsupport::WriteManagedPlist(root.path(), "", domain,
                                 "<key>bootstrapUrl</key><string>https://machine.example</string>");
  EXPECT_EQ(claudeDesktopBootstrapURL("ada"), "https://machine.example");
  testsupport::WriteManagedPlist(root.path(), "ada", domain,
                                 "<key>bootstrapUrl</key><string> https://ada.example </string>");
  // The account's plist now wins over the computer-wide one, and the spaces around the address are
  // dropped.
  EXPECT_EQ(claudeDesktopBootstrapURL("ada"), "https://ada.example");
  EXPECT_EQ(claudeDesktopBootstrapURL(""), "https://machine.example");
  // An account name that climbs out of its folder with ".." does not reach the account's plist, so
  // only the computer-wide value is returned.
  EXPECT_EQ(claudeDesktopBootstrapURL("../ada"), "https://machine.example");
}

}  // namespace
}  // namespace managed
