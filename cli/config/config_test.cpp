/*
 * Checks how the configuration directory is chosen and what Load does with a missing, unreadable,
 * malformed or valid file. Each test works in its own temporary directory and sets the environment
 * variables it depends on, so the caller's real configuration plays no part. The error tests
 * compare message texts, which makes the wording of Load's wrapping part of what is pinned.
 */
#include "cli/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/config/testing/fixtures.h"

namespace config {
namespace {

using config::testing::ScopedEnv;
using config::testing::TempDir;

TEST(DirTest, ComputedOnceFromVornikConfigOrHome) {
  TempDir a, b;
  ScopedEnv home("HOME", a.path());
  ScopedEnv vc("VORNIK_CONFIG", std::nullopt);
  EXPECT_EQ(DirFromEnvironment(), a.path() + "/.vornik");
  {
    ScopedEnv vc2("VORNIK_CONFIG", b.path());
    EXPECT_EQ(DirFromEnvironment(), b.path());
  }
  // Compared only with a later call, not with a path, so the test also holds when something in
  // this process called Dir() before.
  std::string first = Dir();
  ScopedEnv vc3("VORNIK_CONFIG", b.path() + "/other");
  EXPECT_EQ(Dir(), first);
}

TEST(DirTest, HomeFromTheUserDatabaseWhenHomeIsEmpty) {
  // An empty HOME counts as unset, which sends HomeDir() to the user database.
  ScopedEnv home("HOME", "");
  ScopedEnv vc("VORNIK_CONFIG", std::nullopt);
  std::string h = HomeDir();
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(DirFromEnvironment(), h + "/.vornik");
}

TEST(LoadTest, MissingFileIsNoCredentials) {
  TempDir d;
  configfile::ConfigFile cf;
  ASSERT_TRUE(Load(d.path(), cf));
  EXPECT_EQ(cf.Filename, d.path() + "/config.json");
  EXPECT_TRUE(cf.AuthConfigs.empty());
}

TEST(LoadTest, Errors) {
  TempDir d;
  // A plain file used as a directory makes open fail with ENOTDIR, not ENOENT, so Load must report
  // it and not take it for a missing file.
  d.Write("notadir", "x");
  configfile::ConfigFile cf;
  auto st = Load(d.path() + "/notadir", cf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "loading config file: open " + d.path() + "/notadir/config.json: Not a directory");
  // The record carries its path even after a failed load.
  EXPECT_EQ(cf.Filename, d.path() + "/notadir/config.json");

  d.Write("bad/config.json", "{\"auths\": 5}");
  st = Load(d.path() + "/bad", cf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "parsing config file (" + d.path() +
                                      "/bad/config.json): json: cannot unmarshal number into field \"auths\" of "
                                      "type object");

  // Opening a directory for reading succeeds and only the read fails, so the error carries the
  // parsing prefix and not the loading one.
  std::filesystem::create_directories(d.path() + "/dir/config.json");
  st = Load(d.path() + "/dir", cf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("parsing config file (" + d.path() + "/dir/config.json): ", 0), 0u)
      << st.error().Message();
}

TEST(LoadTest, ReadsTheFile) {
  TempDir d;
  d.Write("config.json", "{\"auths\":{\"r.example.com\":{\"username\":\"u\"}}}");
  configfile::ConfigFile cf;
  ASSERT_TRUE(Load(d.path(), cf));
  EXPECT_EQ(cf.AuthConfigs.at("r.example.com").Username, "u");
}

}  // namespace
}  // namespace config
