// The scene of the journal's interruption tests: a data directory with five destinations of a restore
// (a replaced blob, a removed one, a new plugin file, a new credential key and an operation that changes
// nothing), the digests of its database before the restore and after an uninterrupted one, and the
// oracle: while interrupted every destination is wholly old or wholly new; once settled all are old or all
// new as the database says, with no marker, no journal and no temporary file left.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "restore/base/target_digest.h"
#include "core/sha256.h"
#include "db/database.h"
#include "restore/files/crash_points.h"
#include "restore/files/full_restore_journal.h"
#include "support/full_restore_driver.h"

namespace qm::restore::crash_scene {

namespace fsys = std::filesystem;
using testing_support::open_restore_test_connection;
using testing_support::read_restore_test_file;
using testing_support::restore_digest_of;
using testing_support::RestoreFilesFixture;

inline const std::string kCrashTestKey(32, 'c');

// One destination of the restore under test with its old and new content (none: absent).
struct CrashFile {
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
};
inline const std::vector<CrashFile> kCrashFiles = {
    {"blobs/aa", "aa before", "aa after"},
    {"blobs/bb", "bb before", std::nullopt},
    {"plugins/my-plugin/sub/main.js", std::nullopt, "plugin after"},
    {"secret.key", std::nullopt, kCrashTestKey},
    {"blobs/cc", std::nullopt, std::nullopt},
};

inline std::vector<RestoreFileOperation> crash_operations(RestoreFilesFixture& f) {
  std::vector<RestoreFileOperation> ops;
  for (const CrashFile& file : kCrashFiles) {
    if (file.before) f.put(file.path, *file.before);
    if (file.path == kRestoreSecretKeyPath) {
      ops.push_back(RestoreFilesFixture::credential_key(*file.after));
    } else if (file.after) {
      ops.push_back(f.stage(file.path, file.before, *file.after));
    } else {
      ops.push_back(RestoreFilesFixture::removal(file.path, file.before));
    }
  }
  return ops;
}

inline void insert_crash_probe(sql::Connection& conn) {
  conn.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES ('restore-probe','\"restored\"','2026-01-01')");
}

// The digests of the files that exist, by sha256sum.
inline std::map<std::string, std::string> sha256sum_of(const fsys::path& data) {
  std::string command = "sha256sum --";
  std::vector<std::string> present;
  for (const CrashFile& file : kCrashFiles) {
    if (fsys::exists(fsys::symlink_status(data / file.path))) {
      command += " '" + (data / file.path).string() + "'";
      present.push_back(file.path);
    }
  }
  std::map<std::string, std::string> out;
  if (present.empty()) return out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen sha256sum");
  char line[4096];
  for (const std::string& path : present) {
    if (std::fgets(line, sizeof line, pipe) == nullptr) break;
    out[path] = std::string(line, 64);
  }
  ::pclose(pipe);
  return out;
}

inline std::optional<std::string> digest_of_content(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  return sha256_hex(*content);
}

inline std::optional<std::string> find_digest(const std::map<std::string, std::string>& digests, const std::string& path) {
  const auto it = digests.find(path);
  if (it == digests.end()) return std::nullopt;
  return it->second;
}

// A data directory before the restore, and the digests of its database before the restore and after an
// uninterrupted one (run on a copy). The app_kv changes advance the context source clock, whose
// generation is drawn at its first change: one change before the copy makes both runs draw alike.
struct CrashScene {
  RestoreFilesFixture f;
  std::vector<RestoreFileOperation> ops = crash_operations(f);
  std::string digest_before;
  std::string digest_after;

  CrashScene() {
    {
      auto conn = open_restore_test_connection(f.data);
      conn.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES ('crash-scene','1','2026-01-01')");
      digest_before = digest_target_database(conn, [] {});
    }
    const auto reference = f.tmp.path() / "reference";
    fsys::copy(f.data, reference, fsys::copy_options::recursive);
    auto conn = open_restore_test_connection(reference);
    testing_support::run_full_restore_protocol(conn, reference, ops, insert_crash_probe);
    digest_after = digest_target_database(conn, [] {});
  }
};

// While interrupted: every destination is wholly its old or its new content, and a published manifest
// names exactly those contents.
inline void expect_whole_files(const fsys::path& data) {
  const auto digests = sha256sum_of(data);
  for (const CrashFile& file : kCrashFiles) {
    const auto actual = find_digest(digests, file.path);
    EXPECT_TRUE(actual == digest_of_content(file.before) || actual == digest_of_content(file.after)) << file.path;
  }
  const auto root = data / db::kFullRestoreJournalDir;
  if (!fsys::exists(root)) return;
  for (const auto& journal : fsys::directory_iterator(root)) {
    const auto text = read_restore_test_file(journal.path() / kRestoreReadyName);
    if (!text) continue;
    const auto manifest = decode_entries_manifest_json(*text);
    ASSERT_EQ(manifest.entries.size(), kCrashFiles.size());
    for (std::size_t i = 0; i < kCrashFiles.size(); ++i) {
      const CrashFile& file = kCrashFiles[i];
      EXPECT_EQ(manifest.entries[i].path, file.path);
      EXPECT_EQ(manifest.entries[i].before, file.before ? std::optional(restore_digest_of(*file.before)) : std::nullopt);
      EXPECT_EQ(manifest.entries[i].after, file.after ? std::optional(restore_digest_of(*file.after)) : std::nullopt);
    }
  }
}

inline bool restore_committed(const fsys::path& data) {
  auto conn = open_restore_test_connection(data);
  auto st = conn.prepare("SELECT count(*) FROM app_kv WHERE key='restore-probe'");
  st.step();
  return st.column_int64(0) == 1;
}

// Settled: all files old or all new as the database says, the database digest to match, no marker, no
// journal and no temporary file.
inline void expect_settled(const CrashScene& scene, const fsys::path& data, bool committed) {
  const auto digests = sha256sum_of(data);
  for (const CrashFile& file : kCrashFiles) {
    EXPECT_EQ(find_digest(digests, file.path), digest_of_content(committed ? file.after : file.before)) << file.path;
  }
  EXPECT_EQ(restore_committed(data), committed);
  {
    auto conn = open_restore_test_connection(data);
    EXPECT_EQ(digest_target_database(conn, [] {}), committed ? scene.digest_after : scene.digest_before);
  }
  auto conn = open_restore_test_connection(data);
  auto st = conn.prepare("SELECT count(*) FROM app_kv WHERE key LIKE 'quire-mark-backup-restore-accepted:%'");
  st.step();
  EXPECT_EQ(st.column_int64(0), 0) << "a marker is left";
  EXPECT_TRUE(testing_support::no_restore_journal_left(data)) << "a journal is left";
  EXPECT_EQ(testing_support::restore_temporaries_in(data), std::vector<std::string>{});
}

inline constexpr int kCrashedExit = 86;

// Runs `body` in a forked child that ends (the restore's crash hook calls _exit) at the point `target`;
// expects it to have got there.
inline void crash_child_at(const std::string& target, const std::function<void()>& body) {
  static std::string crash_target;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    crash_target = target;
    set_restore_crash_hook([](std::string_view point) {
      if (point == crash_target) ::_exit(kCrashedExit);
    });
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kCrashedExit) << "the run did not reach " << target;
}

inline void run_crash_protocol(const CrashScene& scene) {
  auto conn = open_restore_test_connection(scene.f.data);
  testing_support::run_full_restore_protocol(conn, scene.f.data, scene.ops, insert_crash_probe);
}

inline void recover_crash_scene(const fsys::path& data) {
  auto conn = open_restore_test_connection(data);
  run_full_restore_journal(conn, data);
}

}  // namespace qm::restore::crash_scene
