// The harness itself, where a fault of its own would hide the programs'.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace {

// A run given a TMPDIR of its own (as CI's is) finds there every folder the
// tests made, and only those.
TEST(Support, MakesItsFoldersUnderTmpdirElseUnderTmp) {
  const char* given = std::getenv("TMPDIR");
  const std::optional<std::string> saved =
      given != nullptr ? std::optional<std::string>(given) : std::nullopt;
  const support::TempDir own;
  const struct {
    const char* name;
    std::optional<std::string> tmpdir;
    std::string under;
  } cases[] = {
      {"TMPDIR set", own.path(), own.path()},
      {"TMPDIR empty", "", "/tmp"},
      {"TMPDIR unset", std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::string made;
    {
      const support::TempDir dir;
      made = dir.path();
      EXPECT_EQ(std::filesystem::path(made).parent_path(), c.under);
      EXPECT_TRUE(std::filesystem::is_directory(made));
    }
    EXPECT_FALSE(std::filesystem::exists(made)) << "left behind";
  }
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
