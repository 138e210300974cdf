// The rules of an asset namespace over a real database: the identifier rules, the reading of stored
// metadata (each kind of damage with the error it gives), the revision check, the busy rule, the usage
// with its count quota, and the admission of a write.
#include "plugins/plugin_asset_namespace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/plugin_asset_test_support.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

using testing::AssetDb;
using testing_support::error_of;

using testing_support::kNoError;
// Expected results for error_of, with kNoError standing for a call that raised nothing. A bad name
// and a bad media type share kBadName, so the error alone does not tell which of the two was
// refused.
const CommandError kBadOwner = CommandError::plugin_invalid_argument("Invalid asset owner");
const CommandError kBadKey = CommandError::plugin_invalid_argument("Invalid asset key");
const CommandError kBadName = CommandError::plugin_invalid_argument("Invalid asset name or media type");
const CommandError kBadPersisted = CommandError::plugin_invalid_argument("Invalid persisted asset metadata");

TEST(PluginAssetRules, OwnersAndKeys) {
  // Each text goes through both checks, since the two rules differ. An owner ends at 64 characters
  // and a key at 128, so 65 letters fail as an owner but pass as a key. A leading hyphen, capitals
  // and the marks : . _ are good in a key only, while a trailing hyphen is good in both.
  const struct {
    std::string text;
    bool owner;
    bool key;
  } cases[] = {
      {std::string(64, 'a'), true, true},  {std::string(65, 'a'), false, true},
      {std::string(128, 'k'), false, true}, {std::string(129, 'k'), false, false},
      {"-a", false, true},                  {"a-", true, true},
      {"Ab", false, true},                  {"\xc3\xa9", false, false},
      {"Az09:._-", false, true},            {"a b", false, false},
      {"a/b", false, false},                {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { check_asset_owner(c.text); }), c.owner ? kNoError : kBadOwner) << c.text;
    EXPECT_EQ(error_of([&] { check_asset_key(c.text); }), c.key ? kNoError : kBadKey) << c.text;
  }
}

TEST(PluginAssetRules, NamesAndMediaTypes) {
  struct Case {
    std::string name;
    std::string type;
    bool ok;
  };
  // The slash sits at index 254, leaving one character after it, so the type has exactly one slash
  // and 256 characters. Adding one more "t" changes nothing but the length, which makes 257 the
  // sole reason for that refusal.
  std::string type256(256, 't');
  type256[254] = '/';
  const std::string type257 = type256 + "t";
  // Spaces around a name are accepted but a name of spaces alone is not. Both slashes, the exact
  // names "." and "..", and control characters are refused, including U+0085, which takes two
  // bytes in UTF-8. A media type needs exactly one slash, yet either side of it may be empty, so
  // "/" and "image/" pass.
  const std::vector<Case> cases = {
      {"  spaced  ", "image/png", true},     {"   ", "image/png", false},
      {std::string(1024, 'n'), "a/b", true}, {std::string(1025, 'n'), "a/b", false},
      {"a/b", "a/b", false},                 {"a\\b", "a/b", false},
      {".", "a/b", false},                   {"..", "a/b", false},
      {"...", "a/b", true},                  {"a\tb", "a/b", false},
      {"a\xc2\x85" "b", "a/b", false},       {"\xe2\x80\x83x", "a/b", true},
      {"n", "imagepng", false},              {"n", "a/b/c", false},
      {"n", "\xc3\xa9/x", false},            {"n", "/", true},
      {"n", "image/", true},                 {"n", type256, true},
      {"n", type257, false}, {"n", "a/\x7f", false},
      {"n", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { check_asset_name_and_type(c.name, c.type); }), c.ok ? kNoError : kBadName)
        << c.name << " | " << c.type;
  }
}

TEST_F(AssetDb, StoredMetadataIsCheckedOnEveryRead) {
  const std::string sha = testing::sha256_of("x");
  // The same digest in capitals: it has the right length and value, so its refusal shows that
  // stored digests must be lowercase.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The size limit is 67108864, which is 64 MiB, and one byte more is refused. Fields may also
  // come as an array in their fixed order. Parse errors carry a column: in "missing" the closing
  // brace is character 38, and in "extra" the quote that ends "x" is character 117, so changing
  // the JSON text moves these numbers. A bad name or key keeps its own error instead of the
  // persisted metadata one.
  const struct {
    std::string key;
    std::string json;
    CommandError error;
  } cases[] = {
      {"ok", R"({"name":"n","mimeType":"a/b","size":67108864,"sha256":")" + sha + "\"}", kNoError},
      {"array", R"(["n","a/b",1,")" + sha + "\"]", kNoError},
      {"big", R"({"name":"n","mimeType":"a/b","size":67108865,"sha256":")" + sha + "\"}", kBadPersisted},
      {"upper", R"({"name":"n","mimeType":"a/b","size":1,"sha256":")" + upper + "\"}", kBadPersisted},
      {"short", R"({"name":"n","mimeType":"a/b","size":1,"sha256":")" + sha.substr(1) + "\"}", kBadPersisted},
      {"name", R"({"name":"a/b","mimeType":"a/b","size":1,"sha256":")" + sha + "\"}", kBadName},
      {"extra", R"({"name":"n","mimeType":"a/b","size":1,"sha256":")" + sha + R"(","x":1})",
       CommandError::internal("unknown field `x`, expected one of `name`, `mimeType`, `size`, `sha256` at line 1 "
                              "column 117")},
      {"missing", R"({"name":"n","mimeType":"a/b","size":1})",
       CommandError::internal("missing field `sha256` at line 1 column 38")},
      {"bad key", R"({"name":"n","mimeType":"a/b","size":1,"sha256":")" + sha + "\"}", kBadKey},
  };
  for (const auto& c : cases) {
    put_metadata("p", c.key, c.json);
    const auto document = plugin_data::get_plugin_document(conn, "p", kAssetCollection, c.key).value();
    const CommandError got = error_of([&] { decode_plugin_asset(document); });
    EXPECT_EQ(got, c.error) << c.key << ": " << got.debug();
    conn.exec("DELETE FROM plugin_documents");
  }
}

TEST_F(AssetDb, RevisionCheck) {
  put_asset_data("p", "k", 1);
  const std::string rev = plugin_data::get_plugin_document(conn, "p", kAssetCollection, "k")->revision;
  const CommandError conflict = asset_conflict_error();
  // No expected revision means that the key must not exist yet; a given one means that it must
  // exist with exactly that revision. So "new" with a real revision conflicts just as "k" without
  // one does.
  const struct {
    std::string key;
    std::optional<std::string> expected;
    CommandError error;
    bool found;
  } cases[] = {
      {"new", std::nullopt, kNoError, false},
      {"new", rev, conflict, false},
      {"k", std::nullopt, conflict, false},
      {"k", "stale", conflict, false},
      {"k", rev, kNoError, true},
      {"bad key", std::nullopt, kBadKey, false},
  };
  for (const auto& c : cases) {
    // Declared anew for each case: when the check fails, the assignment does not happen and this
    // stays empty, which the second expectation relies on.
    std::optional<plugin_data::PluginDocument> found;
    EXPECT_EQ(error_of([&] { found = check_asset_revision(conn, "p", c.key, c.expected); }), c.error) << c.key;
    EXPECT_EQ(found.has_value(), c.found) << c.key;
  }
  // No document exists under "-p", so a lookup would end in a conflict. Getting the owner error
  // shows that the identifier is judged first.
  EXPECT_EQ(error_of([&] { check_asset_revision(conn, "-p", "k", rev); }), kBadOwner);
}

TEST_F(AssetDb, BusyWhileAnUpdateIsInProgress) {
  EXPECT_EQ(error_of([&] { check_asset_namespace_idle(conn, "p"); }), kNoError);
  begin_update("p");
  EXPECT_EQ(error_of([&] { check_asset_namespace_idle(conn, "p"); }),
            CommandError("plugin/data-busy", "Asset namespace is undergoing an update"));
  // An update blocks its own owner only. The malformed "P" is reported as a bad owner, not as an
  // idle namespace.
  EXPECT_EQ(error_of([&] { check_asset_namespace_idle(conn, "q"); }), kNoError);
  EXPECT_EQ(error_of([&] { check_asset_namespace_idle(conn, "P"); }), kBadOwner);
}

TEST_F(AssetDb, UsageCountsAndRefusesAnOverfullNamespace) {
  EXPECT_EQ(plugin_asset_usage(conn, "p"), (PluginAssetUsage{0, 0}));
  // Fills the namespace to exactly 256 assets, which is still allowed: 256 times 1000 bytes gives
  // the 256'000 below. The asset of "q" must not enter that sum. The next one, k256, makes 257 and
  // turns the reading itself into an error.
  for (int i = 0; i < 256; ++i) put_asset_data("p", "k" + std::to_string(i), 1000);
  put_asset_data("q", "k", 7);
  EXPECT_EQ(plugin_asset_usage(conn, "p"), (PluginAssetUsage{256, 256'000}));
  put_asset_data("p", "k256", 1);
  EXPECT_EQ(error_of([&] { plugin_asset_usage(conn, "p"); }),
            CommandError("plugin/quota-exceeded", "Asset namespace exceeds count quota"));
  // Broken metadata wins over the count.
  put_metadata("p", "k3", "{}");
  // Only the code is compared, because the message comes from the metadata parser.
  EXPECT_EQ(error_of([&] { plugin_asset_usage(conn, "p"); }).code, "internal");
  EXPECT_EQ(error_of([&] { plugin_asset_usage(conn, "P"); }), kBadOwner);
}

TEST(PluginAssetRules, Admission) {
  const std::uint64_t mib = 1'048'576;
  // A write must pass three limits: 64 MiB for the asset, 256 assets when the key is new, and 512
  // MiB in total after the replaced bytes are taken off. With 512 MiB used, replacing 64 MiB by 64
  // MiB ends at 512 and passes; if the old asset was one byte smaller, the total is one byte over
  // and is refused.
  const struct {
    PluginAssetUsage usage;
    std::uint64_t size;
    bool new_key;
    std::uint64_t replaced;
    bool ok;
  } cases[] = {
      {{0, 0}, 64 * mib, true, 0, true},
      {{0, 0}, 64 * mib + 1, true, 0, false},
      {{256, 256}, 1, true, 0, false},
      {{256, 256}, 1, false, 1, true},
      {{255, 0}, 1, true, 0, true},
      {{8, 512 * mib}, 64 * mib, false, 64 * mib, true},
      {{8, 512 * mib}, 64 * mib, false, 64 * mib - 1, false},
      {{8, 448 * mib}, 64 * mib, true, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { check_asset_admission(c.usage, c.size, c.new_key, c.replaced); }),
              c.ok ? kNoError : asset_quota_exceeded_error())
        << c.usage.assets << " " << c.size;
  }
}

}  // namespace
}  // namespace qm::plugins
