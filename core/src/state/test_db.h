// Test helpers of the state database: a fresh database file in a temporary folder, the
// sqlite3 command-line tool as an outside reader, and the common row builders.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "state/db.h"
#include "state/synced.h"

namespace zorv::testing {

// A temporary folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-state-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Single-quotes a text for the shell.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the sqlite3 tool on the file with one SQL text and `args` before the file name;
// its standard output, or nothing when it failed.
inline std::optional<std::string> run_sqlite3(const std::filesystem::path& db,
                                              const std::string& sql,
                                              const std::string& args = "") {
  std::string cmd =
      "sqlite3 " + args + " " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  if (pclose(p) != 0) {
    ADD_FAILURE() << "sqlite3 failed: " << out;
    return std::nullopt;
  }
  return out;
}

// A fixture with a new state.db open in a temporary folder.
class StateDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<StateDb> db = open_state_db(path());
    ASSERT_TRUE(db) << db.error().text();
    db_.emplace(std::move(*db));
  }
  std::filesystem::path path() const { return dir_.path() / "state.db"; }
  StateDb& db() { return *db_; }

  // The count of one SELECT COUNT(*) text.
  int64_t count(const std::string& sql) {
    Result<int64_t> n = db().query_one(sql, {}, [](const Row& r) { return r.int64(0); });
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  }

  TempDir dir_;
  std::optional<StateDb> db_;
};

// Another state.db in `dir`, for a test that compares two.
inline StateDb open_other_db(const TempDir& dir) {
  Result<StateDb> db = open_state_db(dir.path() / "state.db");
  if (!db) throw std::runtime_error(db.error().text());
  return std::move(*db);
}

inline BaseRow file_row(std::string rel, std::string item_id,
                        std::optional<std::string> hash = std::nullopt) {
  BaseRow b;
  b.rel = std::move(rel);
  b.kind = EntryKind::File;
  b.item_id = std::move(item_id);
  b.etag = "e-" + b.item_id;
  b.hash = std::move(hash);
  b.size = 10;
  b.mtime = 1000;
  return b;
}

inline BaseRow dir_row(std::string rel, std::string item_id) {
  BaseRow b = file_row(std::move(rel), std::move(item_id));
  b.kind = EntryKind::Dir;
  b.size = 0;
  b.mtime = 0;
  return b;
}

}  // namespace zorv::testing
