/*
 * Checks how the roaming and local folders are derived from four environment variables, and how
 * private folders are created on disk. The first test runs a table in which each row sets all four
 * variables through an EnvGuard, resolves both folders and compares paths or errors. The second
 * works on real folders under the temporary directory and reads their modes back.
 */
#include "platform/src/known_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tests/env_guard.hpp"

namespace zantle::platform {
namespace {

using Env = std::optional<std::string>;

TEST(KnownFolders, ResolutionTable) {
  struct Case {
    const char* what;
    // nullopt unsets the variable, while "" sets it to an empty value; the table covers both.
    Env zantle_home, xdg_config, xdg_data, home;
    Env roaming, local;  // nullopt: an error
  };
  const Case cases[] = {
      {"defaults from HOME", {}, {}, {}, "/home/u", "/home/u/.config/Zantle", "/home/u/.local/share/Zantle"},
      {"XDG variables", {}, "/x/cfg", "/x/data", "/home/u", "/x/cfg/Zantle", "/x/data/Zantle"},
      {"relative XDG ignored", {}, "cfg", "data", "/home/u", "/home/u/.config/Zantle", "/home/u/.local/share/Zantle"},
      {"empty XDG ignored", {}, "", "", "/home/u", "/home/u/.config/Zantle", "/home/u/.local/share/Zantle"},
      {"ZANTLE_HOME overrides both", "/z/home", "/x/cfg", "/x/data", "/home/u", "/z/home", "/z/home"},
      {"empty ZANTLE_HOME ignored", "", "/x/cfg", {}, "/home/u", "/x/cfg/Zantle", "/home/u/.local/share/Zantle"},
      {"no HOME, XDG set", {}, "/x/cfg", "/x/data", {}, "/x/cfg/Zantle", "/x/data/Zantle"},
      {"nothing at all", {}, {}, {}, {}, {}, {}},
      {"relative HOME", {}, {}, {}, "home/u", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so the environment is restored before the next one, also when a
    // check fails.
    testing::EnvGuard env;
    env.set("ZANTLE_HOME", c.zantle_home);
    env.set("XDG_CONFIG_HOME", c.xdg_config);
    env.set("XDG_DATA_HOME", c.xdg_data);
    env.set("HOME", c.home);
    auto roaming = roaming_folder();
    auto local = local_folder();
    // Whether there is a result is compared first; the paths are read only when both sides have
    // one.
    EXPECT_EQ(roaming.has_value(), c.roaming.has_value());
    EXPECT_EQ(local.has_value(), c.local.has_value());
    if (roaming && c.roaming) {
      EXPECT_EQ(roaming->string(), *c.roaming);
    }
    if (local && c.local) {
      EXPECT_EQ(local->string(), *c.local);
    }
    // The message has to name the variable a user could set to get past the error.
    if (!local) {
      EXPECT_NE(local.error().find("XDG_DATA_HOME"), std::string::npos);
    }
  }
}

TEST(KnownFolders, CreatePrivateFolderMakesParentsWith0700) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("kf_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  // Neither root nor "a" exists yet, so one call has to make three folders.
  const auto leaf = root / "a" / "b";
  ASSERT_TRUE(create_private_folder(leaf));
  // The parents are checked as well as the leaf, since folders made with default permissions would
  // usually be open to other users.
  for (const auto& p : {root, root / "a", leaf}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(create_private_folder(leaf));  // existing is fine
  // A file in the way is an error.
  std::FILE* f = std::fopen((root / "file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(create_private_folder(root / "file"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zantle::platform
