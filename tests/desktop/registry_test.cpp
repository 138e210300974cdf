#include "desktop/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "support/scripted_registry.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

constexpr auto kUserRoot = RegistryRoot::CurrentUser;
constexpr auto kMachineRoot = RegistryRoot::LocalMachine;

TEST(FileRegistryTest, TypedValuesRoundTripThroughTheFile) {
  testing::TempDir dir;
  FileRegistry reg(dir.path() / "data");
  EXPECT_FALSE(reg.key_exists(kUserRoot, "Software\\Classes\\a"));
  EXPECT_EQ(reg.query_value(kUserRoot, "Software\\Classes\\a", ""), std::nullopt);

  reg.set_value(kUserRoot, "Software\\Classes\\a\\b", "", RegistryValue::text("x \"y\""));
  reg.set_value(kUserRoot, "Software\\Classes\\a\\b", "n", {RegistryType::ExpandString, "%HOME%"});
  reg.set_value(kUserRoot, "k", "d", {RegistryType::Dword, "4294967295"});
  reg.set_value(kMachineRoot, "k", "bin", {RegistryType::Binary, std::string("\0\xff", 2)});

  // A second handle on the same file is another program: it sees every write.
  FileRegistry other(dir.path() / "data");
  EXPECT_TRUE(other.key_exists(kUserRoot, "Software\\Classes\\a"));  // parents are created
  EXPECT_TRUE(other.key_exists(kUserRoot, "Software\\Classes\\a\\b"));
  EXPECT_EQ(other.query_value(kUserRoot, "Software\\Classes\\a\\b", ""), RegistryValue::text("x \"y\""));
  EXPECT_EQ(other.query_value(kUserRoot, "Software\\Classes\\a\\b", "n"),
            (RegistryValue{RegistryType::ExpandString, "%HOME%"}));
  EXPECT_EQ(other.query_value(kUserRoot, "k", "d"), (RegistryValue{RegistryType::Dword, "4294967295"}));
  EXPECT_EQ(other.query_value(kMachineRoot, "k", "bin"), (RegistryValue{RegistryType::Binary, std::string("\0\xff", 2)}));
  EXPECT_EQ(other.query_value(kMachineRoot, "k", "d"), std::nullopt);  // roots are separate

  other.delete_value(kUserRoot, "Software\\Classes\\a\\b", "");
  EXPECT_EQ(reg.query_value(kUserRoot, "Software\\Classes\\a\\b", ""), std::nullopt);
  EXPECT_TRUE(reg.key_exists(kUserRoot, "Software\\Classes\\a\\b"));  // keys are never deleted
  // Deleting what does not exist succeeds.
  reg.delete_value(kUserRoot, "Software\\Classes\\missing", "");
  reg.delete_value(kUserRoot, "Software\\Classes\\a\\b", "missing");

  struct stat st {};
  ASSERT_EQ(::stat(reg.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileRegistryTest, DamagedFileFailsEveryCall) {
  testing::TempDir dir;
  write_file_atomic(dir.path() / "registry.json", std::string_view("{not json"));
  FileRegistry reg(dir.path());
  EXPECT_THROW(reg.key_exists(kUserRoot, "a"), RegistryFailure);
  EXPECT_THROW(reg.set_value(kUserRoot, "a", "", RegistryValue::text("x")), RegistryFailure);
  try {
    reg.query_value(kUserRoot, "a", "");
    FAIL();
  } catch (const RegistryFailure& e) {
    EXPECT_STREQ(e.what(), "The registry file is damaged");
  }
}

TEST(ScriptedRegistryTest, FailuresAndConcurrentEditsFireOnceAtTheirCall) {
  ScriptedRegistry reg;
  reg.fail(RegistryOp::Set, "k", "v", "disk full", /*skip=*/1);
  reg.after(RegistryOp::Set, "k", std::nullopt,
            [](ScriptedRegistry& r) { r.raw_set(kUserRoot, "k", "v", RegistryValue::text("theirs")); });
  reg.set_value(kUserRoot, "k", "v", RegistryValue::text("1"));  // edit runs after it
  EXPECT_EQ(reg.peek(kUserRoot, "k", "v"), RegistryValue::text("theirs"));
  EXPECT_THROW(reg.set_value(kUserRoot, "k", "v", RegistryValue::text("2")), RegistryFailure);
  reg.set_value(kUserRoot, "k", "v", RegistryValue::text("3"));
  EXPECT_EQ(reg.peek(kUserRoot, "k", "v"), RegistryValue::text("3"));
  EXPECT_EQ(reg.calls(RegistryOp::Set), 2);
}

}  // namespace
}  // namespace qm::desktop

namespace qm::desktop {
namespace {

TEST(FileRegistryTest, FilesOfAnotherShapeAreDamaged) {
  for (std::string_view text : {R"({"format":"1","roots":{}})", R"({"format":2,"roots":{}})", R"({"roots":{}})",
                                R"({"format":1,"roots":[]})", "[]"}) {
    testing::TempDir dir;
    write_file_atomic(dir.path() / "registry.json", text);
    FileRegistry reg(dir.path());
    EXPECT_THROW(reg.key_exists(kUserRoot, "a"), RegistryFailure) << text;
  }
  testing::TempDir dir;
  write_file_atomic(dir.path() / "registry.json",
                    std::string_view(R"({"format":1,"roots":{"HKEY_CURRENT_USER":{"k":{"v":{"type":"REG_QWORD","data":1}}}}})"));
  FileRegistry reg(dir.path());
  EXPECT_TRUE(reg.key_exists(kUserRoot, "k"));
  EXPECT_THROW(reg.query_value(kUserRoot, "k", "v"), RegistryFailure);
  EXPECT_THROW(reg.set_value(kUserRoot, "k", "d", {RegistryType::Dword, "4294967296"}), RegistryFailure);
}

}  // namespace
}  // namespace qm::desktop
