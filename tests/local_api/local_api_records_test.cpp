// The records of the loopback API and the request guard, without a server: the credential check of stored
// texts, the token's shape, the port rule, the Reply argument, the guard's checks in their order, the
// target split and the response status rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/command_error.h"
#include "core/sha256.h"
#include "json/command_args.h"
#include "json/decode_error.h"
#include "local_api/local_api_guard.h"
#include "local_api/local_api_records.h"
#include "local_api/local_api_service.h"

namespace qm::local_api {
namespace {

// Sixty-four characters, the one non-empty length the credential check accepts. The 63 and 65
// character cases below sit just either side of it.
const std::string kLowerToken(64, 'a');

// A stored text either gives a whole Config or one fixed CommandError. The error text is the same
// for broken JSON, a wrong type and a bad token, so a caller cannot learn from it which rule
// failed.
TEST(LocalApiConfig, StoredTextsAreCheckedAsCredentials) {
  struct Case {
    const char* rule;
    std::string stored;
    std::optional<Config> loaded;  // nullopt: "secrets/unavailable" "Invalid local API credentials"
  };
  // Stored upper-case digits are accepted and kept as they are: the expected Config holds the same
  // 64 F characters, not a lower-case copy.
  const std::string upper(64, 'F');
  // An empty token is valid only while enabled is false. The trailing x case uses such a valid
  // disabled value, so the x alone causes the refusal, while trailing space, tab, CR and LF are
  // allowed. The array form takes enabled first and token second, and both elements must be there.
  const Case cases[] = {
      {"disabled with an empty token", R"({"enabled":false,"token":""})", Config{false, ""}},
      {"keys in any order, unknown keys skipped", R"({"port":1,"token":")" + kLowerToken + R"(","enabled":true})",
       Config{true, kLowerToken}},
      {"upper-case hexadecimal", R"({"enabled":true,"token":")" + upper + R"("})", Config{true, upper}},
      {"array form", R"([false,")" + kLowerToken + R"("])", Config{false, kLowerToken}},
      {"whitespace after the value", "{\"enabled\":false,\"token\":\"\"} \t\r\n", Config{false, ""}},
      {"enabled with an empty token", R"({"enabled":true,"token":""})", std::nullopt},
      {"63 characters", R"({"enabled":true,"token":")" + std::string(63, 'a') + R"("})", std::nullopt},
      {"65 characters", R"({"enabled":true,"token":")" + std::string(65, 'a') + R"("})", std::nullopt},
      {"a letter g", R"({"enabled":true,"token":")" + std::string(63, 'a') + R"(g"})", std::nullopt},
      {"token twice", R"({"enabled":true,"token":"","token":""})", std::nullopt},
      {"characters after the value", R"({"enabled":false,"token":""}x)", std::nullopt},
      {"missing token", R"({"enabled":false})", std::nullopt},
      {"null enabled", R"({"enabled":null,"token":""})", std::nullopt},
      {"short array", R"([false])", std::nullopt},
      {"not JSON", "secret", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.loaded) {
      EXPECT_EQ(parse_local_api_config(c.stored), *c.loaded) << c.rule;
    } else {
      // If the call returns, ADD_FAILURE records the case and the loop goes on to the next one. An
      // exception of another type is not caught here and ends the whole test.
      try {
        parse_local_api_config(c.stored);
        ADD_FAILURE() << c.rule;
      } catch (const CommandError& e) {
        EXPECT_EQ(e, CommandError::secrets_unavailable("Invalid local API credentials")) << c.rule;
      }
    }
  }
  // The written form is compared as text, so the key order (enabled, then token) and the absence
  // of spaces are part of the expectation. Reading is looser and takes the keys in any order.
  EXPECT_EQ(encode_local_api_config_json(Config{true, kLowerToken}),
            R"({"enabled":true,"token":")" + kLowerToken + "\"}");
}

// The credentials are read once per run; an invalid stored value is not cached, so it is read again.
TEST(LocalApiConfig, LoadCachesOnlyValidCredentials) {
  int reads = 0;
  std::optional<std::string> stored = R"({"enabled":true,"token":""})";
  LocalApiEnvironment env;
  // The lambda captures by reference, so each assignment to stored below changes what the next
  // read returns, and reads counts the calls that really reach the store.
  env.read_credentials = [&] {
    ++reads;
    return stored;
  };
  LocalApiInner inner;
  // The first load reads an enabled config with an empty token. It must throw and leave
  // inner.config empty, or the corrected value would not be picked up by the next load.
  EXPECT_THROW(load_local_api_credentials(env, inner), CommandError);
  EXPECT_FALSE(inner.config);
  stored = R"({"enabled":true,"token":")" + kLowerToken + "\"}";
  load_local_api_credentials(env, inner);
  // With the store now empty, a third read would no longer return the valid text. The count
  // staying at 2 and the unchanged config show that the third load used the cached value.
  stored = std::nullopt;
  load_local_api_credentials(env, inner);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(inner.config, (Config{true, kLowerToken}));
}

// A UUID without hyphens is 32 hexadecimal digits, so two of them fill the 64 characters that the
// credential check demands of an enabled config.
TEST(LocalApiConfig, TokenIsTwoVersion4UuidsWithoutHyphens) {
  const std::string a = new_local_api_token();
  const std::string b = new_local_api_token();
  EXPECT_NE(a, b);
  for (const std::string& token : {a, b}) {
    // ASSERT, not EXPECT, because the loop below indexes up to position 48 and must not run on a
    // shorter token.
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // Within each UUID, digit 12 is the version and digit 16 carries the variant. In the whole
    // token these are positions 12 and 16, then 44 and 48.
    for (std::size_t half : {0u, 32u}) {
      EXPECT_EQ(token[half + 12], '4') << token;
      // The variant's top two bits are 10, so the digit runs from binary 1000 to 1011, which is 8,
      // 9, a or b.
      EXPECT_NE(std::string("89ab").find(token[half + 16]), std::string::npos) << token;
    }
    EXPECT_TRUE(local_api_config_is_valid(Config{true, token}));
  }
}

// Only the exact ending ".dev" moves the port from 19280 to 19281. "com.quiremark.appdev" lacks
// the dot and "com.quiremark.app.DEV" differs in case, so both keep 19280.
TEST(LocalApiConfig, PortFollowsTheIdentifier) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"com.quiremark.app", 19280}, {"com.quiremark.app.dev", 19281}, {"com.quiremark.appdev", 19280},
      {".dev", 19281},              {"com.quiremark.app.DEV", 19280},
  };
  for (const auto& [identifier, port] : cases) EXPECT_EQ(local_api_port(identifier), port) << identifier;
  EXPECT_EQ(local_api_base_url(19281), "http://127.0.0.1:19281");
  // An absent error code is written as an explicit null instead of being left out, so readers of
  // the status find the same four keys with or without an error.
  EXPECT_EQ(encode_local_api_status_json(LocalApiStatus{false, false, local_api_base_url(19280), std::nullopt}),
            R"({"enabled":false,"running":false,"baseUrl":"http://127.0.0.1:19280","errorCode":null})");
}

// A Reply may arrive as an object or as a two-element array with status first. Success and failure
// both end in one outcome string, so a single comparison covers both.
TEST(LocalApiReply, ArgumentForms) {
  struct Case {
    const char* value;
    std::string outcome;  // "status body" or the wrapped argument error
  };
  const std::string wrap = "invalid args `reply` for command `local_api_complete`: ";
  // A null body counts as present, while a missing one is an error. Status must be an integer that
  // fits 16 bits: 65535 passes, while 70000, -1, 2.5 and the string "200" are refused. Unknown
  // keys such as headers are skipped, and the body's keys come out sorted because nlohmann::json
  // keeps objects ordered by key.
  const Case cases[] = {
      {R"({"body":null,"status":200})", "200 null"},
      {R"({"status":204,"body":{"b":1,"a":2},"headers":{}})", "204 {\"a\":2,\"b\":1}"},
      {R"([204,null])", "204 null"},
      {R"([65535,"x"])", "65535 \"x\""},
      {R"({"status":200})", wrap + "missing field `body`"},
      {R"({"body":1})", wrap + "missing field `status`"},
      {R"({"status":70000,"body":1})", wrap + "invalid value: integer `70000`, expected u16"},
      {R"({"status":-1,"body":1})", wrap + "invalid value: integer `-1`, expected u16"},
      {R"({"status":"200","body":1})", wrap + "invalid type: string \"200\", expected u16"},
      {R"({"status":2.5,"body":1})", wrap + "invalid type: floating point `2.5`, expected u16"},
      {R"([204])", wrap + "invalid length 1, expected struct Reply with 2 elements"},
      {R"([204,null,1])", wrap + "invalid length 3, expected fewer elements in array"},
      {R"("x")", wrap + "invalid type: string \"x\", expected struct Reply"},
  };
  for (const auto& c : cases) {
    // The doubled braces matter: nlohmann::json turns a list of pairs whose first elements are
    // strings into an object, here one with the single key reply.
    const nlohmann::json payload{{"reply", nlohmann::json::parse(c.value)}};
    std::string outcome;
    try {
      const auto reply = json::CommandArgs("local_api_complete", payload).required<Reply>("reply");
      outcome = std::to_string(reply.status) + " " + reply.body.dump();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.value;
  }
}

// The expected order is Host, Origin, token, method, target length. Cases that break two rules at
// once prove it: a preflight without a token gets 403, a POST without a token 401, and a PUT with
// an overlong target 405.
TEST(LocalApiGuard, ChecksInTheirOrder) {
  const std::uint16_t port = 19280;
  const std::string token(64, 'c');
  // The guard is given the SHA-256 digest of the token text, not the token. The digest covers the
  // exact characters, so the same hexadecimal value in upper case does not match and gets 401.
  const Sha256Digest digest = Sha256().update(token).finish();
  // These are named strings, not temporaries, because head() takes views of them and the heads are
  // used later, in the loop.
  const std::string bearer = "Bearer " + token;
  const std::string upper_bearer = "Bearer " + std::string(64, 'C');
  const std::string lower_scheme = "bearer " + token;
  const std::string two_spaces = "Bearer  " + token;
  // The leading slash counts: one slash plus kMaxTargetBytes - 1 letters is exactly the limit, and
  // one more letter gives 414.
  const std::string long_target = "/" + std::string(kMaxTargetBytes - 1, 'a');
  const std::string too_long_target = long_target + "a";
  const std::string bad_host = std::string("localhost:19280") + '\x7f';
  struct Case {
    const char* rule;
    RequestHead head;
    unsigned status;  // 0: admitted
  };
  // The defaults describe an acceptable GET, so a case spells out only what it varies. For origin,
  // nullopt means that the header is absent, while an empty string is a header with an empty
  // value, which is refused like any other.
  const auto head = [&](std::optional<std::string_view> host, std::optional<std::string_view> auth,
                        std::string_view method = "GET", std::string_view target = "/books",
                        std::optional<std::string_view> origin = std::nullopt) {
    return RequestHead{method, target, host, origin, auth};
  };
  const Case cases[] = {
      {"127.0.0.1 with the port", head("127.0.0.1:19280", bearer), 0},
      {"localhost with the port", head("localhost:19280", bearer), 0},
      {"LOCALHOST", head("LOCALHOST:19280", bearer), 403},
      {"no port", head("127.0.0.1", bearer), 403},
      {"IPv6 loopback", head("[::1]:19280", bearer), 403},
      {"leading zero", head("127.0.0.1:019280", bearer), 403},
      {"another port", head("127.0.0.1:19281", bearer), 403},
      {"no Host", head(std::nullopt, bearer), 403},
      {"a byte outside printable ASCII", head(std::string_view(bad_host), bearer), 403},
      {"Host checked before the token", head("example.com", std::nullopt), 403},
      {"any Origin", head("localhost:19280", bearer, "GET", "/", ""), 403},
      {"preflight", head("localhost:19280", std::nullopt, "OPTIONS", "/", "http://evil.example"), 403},
      {"no token", head("localhost:19280", std::nullopt), 401},
      {"lower-case scheme", head("localhost:19280", std::string_view(lower_scheme)), 401},
      {"two spaces", head("localhost:19280", std::string_view(two_spaces)), 401},
      {"token in upper case", head("localhost:19280", std::string_view(upper_bearer)), 401},
      {"POST without a token", head("localhost:19280", std::nullopt, "POST"), 401},
      {"POST with the token", head("localhost:19280", bearer, "POST"), 405},
      {"HEAD", head("localhost:19280", bearer, "HEAD"), 405},
      {"target of 16,384 bytes", head("localhost:19280", bearer, "GET", long_target), 0},
      {"target of 16,385 bytes", head("localhost:19280", bearer, "GET", too_long_target), 414},
      {"method checked before the length", head("localhost:19280", bearer, "PUT", too_long_target), 405},
  };
  for (const auto& c : cases) {
    const auto refusal = check_local_api_request(c.head, port, digest);
    EXPECT_EQ(refusal ? refusal->status : 0u, c.status) << c.rule;
  }
  const auto forbidden = check_local_api_request(head(std::nullopt, bearer), port, digest);
  // A refusal goes through the same hardening step as a normal answer, which here turns it into
  // the JSON error body.
  EXPECT_EQ(harden_local_api_response(*forbidden).body,
            R"({"error":{"code":"local-api/forbidden","message":"Only direct local clients are supported."}})");
}

// Status values from 100 to 999 are sent unchanged and others become 500, as 99 and 1000 show at
// the edges. Only the status is replaced, the body stays. The headers are compared as an ordered
// list, so adding or moving one fails the test.
TEST(LocalApiGuard, ResponseStatusAndHeaders) {
  const std::pair<unsigned, unsigned> statuses[] = {{99, 500}, {100, 100}, {200, 200}, {999, 999}, {1000, 500}, {0, 500}};
  for (const auto& [given, sent] : statuses) {
    const auto response = harden_local_api_response(given, "null");
    EXPECT_EQ(response.status, sent) << given;
    EXPECT_EQ(response.body, "null");
    EXPECT_EQ(response.headers, (std::vector<std::pair<std::string_view, std::string_view>>{
                                    {"content-type", "application/json"},
                                    {"cache-control", "no-store"},
                                    {"x-content-type-options", "nosniff"}}));
  }
}

TEST(LocalApiGuard, TargetSplitsIntoPathAndQuery) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/", "/", ""},
      {"/books?limit=10&x=%20", "/books", "limit=10&x=%20"},
      {"/a%2Fb?", "/a%2Fb", ""},
      {"?q=1", "/", "q=1"},
      {"http://127.0.0.1:19280/books?x=1", "/books", "x=1"},
      {"http://127.0.0.1:19280", "/", ""},
      {"http://127.0.0.1:19280?x", "/", "x"},
  };
  for (const auto& [target, path, query] : cases) {
    const auto [p, q] = split_request_target(target);
    EXPECT_EQ(p, path) << target;
    EXPECT_EQ(q, query) << target;
  }
}

}  // namespace
}  // namespace qm::local_api
