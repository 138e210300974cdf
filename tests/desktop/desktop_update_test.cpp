/*
 * Tests the desktop updater from minisign signatures up to a full check and install, with keys
 * made by the real minisign tool and a local HTTP server as the release host. In the fixture,
 * publish() signs a package and sets the manifest and package routes, check() leaves a found
 * update in the shared state, and desktop_update_install() takes it from there, downloads it and
 * verifies it. An install therefore needs a successful check before it, and a second install needs
 * another check. Ordinary update failures come back as error texts, while the minisign functions
 * and a poisoned state throw.
 */
#include "desktop/desktop_update.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "context/app_config.h"
#include "core/base64.h"
#include "core/files.h"
#include "support/local_http_server.h"
#include "desktop/minisign.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

// A key pair made by the real minisign tool, for this test run only.
class MinisignTool {
 public:
  MinisignTool() {
    // -W makes a key without a password, so no prompt can stall the test. dir_ is ready here
    // because members are built before the constructor body runs.
    run(fmt::format("minisign -G -f -W -p '{}' -s '{}'", pub().string(), sec().string()));
  }
  std::string public_key_file() const { return read_file(pub()); }
  // The signature file for `data`, prehashed unless `legacy`.
  std::string sign(const std::string& data, bool legacy = false, const std::string& comment = "release 0.7.0") const {
    // Each call overwrites package.bin and its .minisig, so the signature text is read back before
    // returning. The comment becomes a single-quoted shell word and must not contain a single
    // quote.
    const auto file = dir_.path() / "package.bin";
    write_file_atomic(file, std::string_view(data));
    run(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}.minisig' -t '{}'", legacy ? "-l" : "", sec().string(),
                    file.string(), file.string(), comment));
    return read_file(file.string() + ".minisig");
  }
  // The updater configuration's form of the public key.
  std::string config_pubkey() const { return base64_encode(as_bytes(public_key_file())); }

 private:
  // ASSERT_EQ returns from the function it stands in, which therefore has to be void. It ends only
  // run(): after a failed command the caller goes on with the failure recorded.
  static void run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }
  std::filesystem::path pub() const { return dir_.path() / "test.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "test.key"; }
  testing::TempDir dir_;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) { return as_bytes(s); }

TEST(MinisignTest, SignaturesOfTheToolVerifyAndAChangedByteFails) {
  MinisignTool tool;
  const auto key = parse_minisign_public_key(tool.public_key_file());
  // The configuration holds base64 of the whole key file, comment line included, so both routes
  // must lead to the same key.
  EXPECT_EQ(decode_updater_public_key(tool.config_pubkey()).key, key.key);
  const std::string package = "MZ\x90 installer bytes " + std::string(1000, 'x');
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const auto sig = parse_minisign_signature(tool.sign(package, legacy));
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_EQ(sig.trusted_comment, "release 0.7.0");
    verify_minisign(key, sig, bytes_of(package));
    std::string changed = package;
    // Index 7 is the 't' of "installer" (M, Z, 0x90, space, i, n, s, t). Flipping its lowest bit
    // makes it 'u' and leaves the length unchanged.
    changed[7] ^= 1;
    try {
      verify_minisign(key, sig, bytes_of(changed));
      ADD_FAILURE();
    } catch (const MinisignError& e) {
      EXPECT_STREQ(e.what(), "the package does not match its signature");
    }
    // The trusted comment is signed as well, so a new comment over untouched package bytes must
    // fail.
    auto forged = sig;
    forged.trusted_comment = "release 9.9.9";
    EXPECT_THROW(verify_minisign(key, forged, bytes_of(package)), MinisignError);
  }
  // The second key pair signs the same bytes correctly, so the refusal rests on the key alone. The
  // message has to name the id of the key that was expected.
  MinisignTool other;
  const auto foreign = parse_minisign_signature(other.sign(package));
  try {
    verify_minisign(key, foreign, bytes_of(package));
    ADD_FAILURE();
  } catch (const MinisignError& e) {
    EXPECT_NE(std::string(e.what()).find(minisign_key_id_text(key.key_id)), std::string::npos) << e.what();
  }
}

TEST(MinisignTest, BuiltInUpdaterKeyDecodesAndDamagedTextsAreRefused) {
  const auto config = context::parse_app_config(context::app_config_document());
  const auto updater = updater_config_from(config);
  EXPECT_EQ(updater.install_mode, "passive");
  EXPECT_EQ(updater.endpoints,
            (std::vector<std::string>{"https://github.com/quiremark/quire-mark/releases/latest/download/latest.json"}));
  decode_updater_public_key(updater.pubkey);
  // Three kinds of damage: no text at all, a key line that is not base64, and well-formed base64
  // too short for a key.
  for (std::string_view bad : {"", "untrusted comment: x\nnot base64!\n", "RWQ="}) {
    EXPECT_THROW(parse_minisign_public_key(bad), MinisignError) << bad;
  }
  EXPECT_THROW(parse_minisign_signature("untrusted comment: x\nRUQ=\n"), MinisignError);
}

TEST(ManifestUrlRuleTest, OnlyOurReleaseAssetsAreAccepted) {
  const std::string base = "https://github.com/quiremark/quire-mark/releases/download/";
  const std::string mismatch = "Manifest URL does not match the expected GitHub release asset";
  struct Case { std::string url; std::optional<std::string> rejection; };
  // A case without a rejection text must pass. Among these tags beta passes, and so does a
  // lower-case v followed by a digit, while V1, v, va and latest do not. Scheme and host may be in
  // any letter case. A query or fragment is refused even when empty, as with a bare ? or #.
  const std::vector<Case> cases = {
      {base + "beta/latest.json", std::nullopt},
      {base + "v1.2/latest.json", std::nullopt},
      {base + "v0.6.1-rc.1/latest.json", std::nullopt},
      {"HTTPS://GitHub.com/quiremark/quire-mark/releases/download/v2/latest.json", std::nullopt},
      {base + "V1/latest.json", mismatch},
      {base + "v/latest.json", mismatch},
      {base + "va/latest.json", mismatch},
      {base + "latest/latest.json", mismatch},
      {base + "/latest.json", mismatch},
      {"https://github.com/quiremark/quire-mark/releases/latest/download/latest.json", mismatch},
      {"http://github.com/quiremark/quire-mark/releases/download/v1/latest.json", mismatch},
      {"https://example.com/quiremark/quire-mark/releases/download/v1/latest.json", mismatch},
      {"https://github.com/other/quire-mark/releases/download/v1/latest.json", mismatch},
      {base + "v1/latest.json?", mismatch},
      {base + "v1/latest.json?x=1", mismatch},
      {base + "v1/latest.json#", mismatch},
      {base + "v1/latest.json#top", mismatch},
      {base + "v1/latest.json/more", mismatch},
      {base + "v1/latest.jsonx", mismatch},
      {base + "v1/x/latest.json", mismatch},
      {"", "Invalid manifest URL: Bad scheme"},
  };
  for (const auto& c : cases) {
    const auto r = check_update_download_url(c.url);
    if (c.rejection) {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error(), *c.rejection) << c.url;
    } else {
      EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error();
    }
  }
  EXPECT_EQ(check_update_download_url(base + "beta/latest.json").value(), base + "beta/latest.json");
}

// ---- check and install against a local server -----------------------------------------------------

struct UpdateFixture : ::testing::Test {
  MinisignTool tool;
  testing::LocalHttpServer server;
  DesktopUpdateState state;
  // Built in place: g++ 12 takes the temporary-plus-literal form for an overflow it is not (-Warray-bounds).
  std::string package = [] {
    std::string bytes(100'000, 'p');
    bytes.append("end");
    return bytes;
  }();
  std::vector<DesktopUpdateProgress> events;
  ProgressEmitter emit = [this](const DesktopUpdateProgress& p) { events.push_back(p); };

  UpdaterConfig config() { return UpdaterConfig{tool.config_pubkey(), {server.url("/latest.json")}, "passive"}; }
  // The running version is 0.6.1, so a manifest has to offer something newer to count as an
  // update. The platform name must match the one publish() writes, and http is allowed because the
  // local server is reached without TLS.
  UpdaterOptions options() { return UpdaterOptions{"0.6.1", "linux-x86_64", "http"}; }

  // Signed and served bytes are separate so that a test can deliver a package its signature does
  // not cover. The manifest carries base64 of the complete .minisig text. Publishing again
  // replaces the earlier routes.
  void publish(const std::string& version, const std::string& signed_bytes, const std::string& served_bytes,
               bool content_length = true, int package_status = 200) {
    const std::string sig = base64_encode(as_bytes(tool.sign(signed_bytes)));
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "notes"},
        {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg")}, {"signature", sig}}}}}};
    server.route("/latest.json", {200, manifest.dump(), true});
    server.route("/pkg", {package_status, served_bytes, content_length});
  }
  std::expected<std::optional<DesktopUpdateInfo>, std::string> check() {
    return desktop_update_check(state, config(), options(), std::nullopt);
  }
};

TEST_F(UpdateFixture, InstallWithoutCheckHasNothingToInstall) {
  EXPECT_EQ(desktop_update_install(state, emit).error(), "No software update is ready to install.");
  EXPECT_TRUE(events.empty());
}

TEST_F(UpdateFixture, VerifiedDownloadReportsProgressAndThenRefusesToInstallOnLinux) {
  publish("0.7.0", package, package);
  const auto info = check();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(*info, (DesktopUpdateInfo{"0.6.1", "0.7.0"}));
  EXPECT_EQ(encode_desktop_update_info(*info), R"({"currentVersion":"0.6.1","version":"0.7.0"})");

  const auto result = desktop_update_install(state, emit);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Update install failed: installing update packages is not supported on Linux; the verified package "
            "was not installed");
  ASSERT_GE(events.size(), 3u);
  std::uint64_t last = 0;
  // Looks at each event but the last. downloaded is a running total and not a piece size, so it
  // must rise strictly from above 0 to the 100,003 bytes of the package.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_FALSE(events[i].finished);
    EXPECT_EQ(events[i].total, package.size());
    EXPECT_GT(events[i].downloaded, last);
    last = events[i].downloaded;
  }
  EXPECT_EQ(last, package.size());
  // The closing event carries no amounts: downloaded goes back to 0 and total is empty, which is
  // encoded as null.
  EXPECT_EQ(events.back(), (DesktopUpdateProgress{0, std::nullopt, true}));
  EXPECT_EQ(encode_desktop_update_progress(events.back()), R"({"downloaded":0,"total":null,"finished":true})");
  EXPECT_EQ(encode_desktop_update_progress(events.front()),
            fmt::format(R"({{"downloaded":{},"total":{},"finished":false}})", events.front().downloaded, package.size()));
  const auto requests = server.requests();
  // One request for the manifest from the check and one for the package from the install.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/pkg");
  EXPECT_EQ(requests[1].headers.at("accept"), "application/octet-stream");

  // The update was taken: a second install needs another check.
  EXPECT_EQ(desktop_update_install(state, emit).error(), "No software update is ready to install.");
}

TEST_F(UpdateFixture, ChangedByteFailsTheSignatureCheck) {
  std::string tampered = package;
  // Turns one 'p' into 'q', so length and status stay right and only the signature can tell. The
  // check reads just the manifest and still succeeds.
  tampered[500] = 'q';
  publish("0.7.0", package, tampered);
  ASSERT_TRUE(check().has_value());
  EXPECT_EQ(desktop_update_install(state, emit).error(),
            "Update install failed: the update package failed its signature check: the package does not match its "
            "signature");
}

TEST_F(UpdateFixture, PackageWithoutContentLengthHasNoTotal) {
  publish("0.7.0", package, package, /*content_length=*/false);
  ASSERT_TRUE(check().has_value());
  EXPECT_FALSE(desktop_update_install(state, emit).has_value());
  ASSERT_GE(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.total, std::nullopt);
  EXPECT_TRUE(events.back().finished);
}

TEST_F(UpdateFixture, NotFoundPackageFailsWithItsStatusAndLosesTheUpdate) {
  // The update is taken out of the state even though its download fails, so after the 404 a second
  // install finds nothing.
  publish("0.7.0", package, "gone", true, 404);
  ASSERT_TRUE(check().has_value());
  EXPECT_EQ(desktop_update_install(state, emit).error(),
            "Update install failed: Download request failed with status: 404");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(desktop_update_install(state, emit).error(), "No software update is ready to install.");
}

TEST_F(UpdateFixture, CheckThatFindsNothingDiscardsAnEarlierUpdateAndAFailedCheckKeepsIt) {
  publish("0.7.0", package, package);
  ASSERT_TRUE(check().value().has_value());
  // Replaces only the manifest route. A failed check learns nothing about releases, so the held
  // 0.7.0 has to survive it.
  server.route("/latest.json", {500, "oops", true});
  EXPECT_EQ(check().error(), "Update check failed: the release manifest request failed with status: 500");
  EXPECT_TRUE(state.update.with([](const std::optional<Update>& held) { return held.has_value(); }));
  // This equals the running version, so the check succeeds without an update and clears the held
  // 0.7.0.
  publish("0.6.1", package, package);
  EXPECT_EQ(check().value(), std::nullopt);
  EXPECT_EQ(desktop_update_install(state, emit).error(), "No software update is ready to install.");
}

TEST_F(UpdateFixture, APoisonedStateIsAFaultOfTheTask) {
  publish("0.7.0", package, package);
  // An exception that leaves with() poisons the state and still reaches the caller.
  EXPECT_THROW(state.update.with([](std::optional<Update>&) -> int { throw std::logic_error("a fault"); }),
               std::logic_error);
  try {
    // Install throws here instead of returning an error text, which sets a fault in the program
    // apart from an ordinary failed update.
    desktop_update_install(state, emit);
    ADD_FAILURE() << "a poisoned state was used";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "desktop update state poisoned");
  }
  EXPECT_THROW(check(), std::runtime_error);
}

TEST_F(UpdateFixture, EndpointArgumentFollowsTheRuleAndPlainHttpIsRefusedByDefault) {
  EXPECT_EQ(desktop_update_check(state, config(), options(), "http://127.0.0.1/x").error(),
            "Manifest URL does not match the expected GitHub release asset");
  EXPECT_EQ(desktop_update_check(state, config(), options(), "").error(), "Invalid manifest URL: Bad scheme");
  UpdaterOptions https_only = options();
  https_only.protocols = "https";
  publish("0.7.0", package, package);
  const auto r = desktop_update_check(state, config(), https_only, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Update check failed: fetching the release manifest failed: ")) << r.error();
  // http is allowed again and the manifest is published, so the empty request log at the end shows
  // that the key is decoded before anything is fetched.
  UpdaterConfig bad_key = config();
  bad_key.pubkey = "AAAA";
  EXPECT_TRUE(desktop_update_check(state, bad_key, options(), std::nullopt)
                  .error()
                  .starts_with("Could not start the update check: "));
  EXPECT_TRUE(server.requests().empty());
}

TEST(VersionOrderTest, SemanticPrecedence) {
  struct Case { std::string a, b; int order; };
  // order is the sign of a against b. Numeric parts compare as numbers, so 0.10.0 is above 0.9.9
  // and rc.10 above rc.2. A pre-release is below its release, a word such as alpha is above a
  // number, and a leading v does not count.
  const std::vector<Case> cases = {
      {"0.7.0", "0.6.1", 1},       {"0.6.1", "0.6.1", 0},         {"v0.6.2", "0.6.1", 1},
      {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"1.0.0-alpha", "1.0.0-1", 1},
      {"0.10.0", "0.9.9", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  // Text that is not a version has no order, which is different from 0 for equal versions.
  EXPECT_EQ(compare_versions("latest", "0.6.1"), std::nullopt);
}

}  // namespace
}  // namespace qm::desktop
