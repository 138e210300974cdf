// The apply's "request" argument as the command decodes it: both forms, the maps' values, and the
// strict members with the errors the page sees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json/command_args.h"
#include "restore/base/requests.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

// CommandArgs puts the argument and command names in front of the decoder's own text; the cases
// keep only the part that follows.
constexpr std::string_view kApplyArgsWrap = "invalid args `request` for command `backup_import_apply`: ";

// The decoded request, or the rejection's text.
std::variant<RestoreRequest, std::string> decode_apply_request(const std::string& request_json) {
  // The text must be valid JSON: a parse error is thrown outside the try, so the tests cover only
  // well-formed requests of the wrong shape. The nested braces build an object with the single
  // member "request".
  const nlohmann::json args = {{"request", nlohmann::json::parse(request_json)}};
  try {
    return json::CommandArgs("backup_import_apply", args).required<RestoreRequest>("request");
  } catch (const json::InvalidArgs& e) {
    return e.text();
  }
}

// A std::string, so + can join it to the raw literals around it.
const std::string kNotesProgramRef = R"({"side":"source","root":"plugins/notes","sha256":"ab"})";

// The name also becomes the test's name through case_test_name, so two cases must not reduce to
// the same one.
struct RequestRefusalCase {
  std::string name;
  std::string request;
  std::string error;  // after the wrapping prefix
};

class RestoreRequestRefusals : public ::testing::TestWithParam<RequestRefusalCase> {};

TEST_P(RestoreRequestRefusals, AreTheDecodersErrorsWrapped) {
  const auto decoded = decode_apply_request(GetParam().request);
  // Stops here when the request was accepted, since std::get on the other alternative would throw.
  ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
  EXPECT_EQ(std::get<std::string>(decoded), std::string(kApplyArgsWrap) + GetParam().error);
}

// Object form first, array form after it. With two wrong members, credentials sorts before files,
// so its integer is reported and the list in files is not. For arrays that end early the length
// names where decoding stopped: ["r",{},{},{}] gives 4, the index of the missing fifth element.
// The program result holds two elements but reports 3, because its third may be absent and the
// fourth is the first missing one that is required.
INSTANTIATE_TEST_SUITE_P(
    Decoding, RestoreRequestRefusals,
    ::testing::Values(
        RequestRefusalCase{"without credentials", R"({"rowRevision":"r","files":{},"programs":{},"programResults":{}})",
                    "missing field `credentials`"},
        RequestRefusalCase{"with an undeclared member",
                    R"({"rowRevision":"r","files":{},"programs":{},"programResults":{},"credentials":{},"note":"x"})",
                    "unknown field `note`, expected one of `rowRevision`, `files`, `programs`, `programResults`, "
                    "`credentials`"},
        // The reader holds the members in byte order, so the first wrong one reported is the first by name.
        RequestRefusalCase{"two wrong members", R"({"rowRevision":"r","files":[],"programs":{},"programResults":{},"credentials":{"k":1}})",
                    "invalid type: integer `1`, expected string or map"},
        RequestRefusalCase{"files as a list", R"({"rowRevision":"r","files":[],"programs":{},"programResults":{},"credentials":{}})",
                    "invalid type: sequence, expected a map"},
        RequestRefusalCase{"a file side of another name",
                    R"({"rowRevision":"r","files":{"a":"left"},"programs":{},"programResults":{},"credentials":{}})",
                    "unknown variant `left`, expected `source` or `target`"},
        RequestRefusalCase{"a file side as an empty object",
                    R"({"rowRevision":"r","files":{"a":{}},"programs":{},"programResults":{},"credentials":{}})",
                    "invalid value: map, expected map with a single key"},
        RequestRefusalCase{"a program choice of another kind",
                    R"({"rowRevision":"r","files":{},"programs":{"p":{"program":5,"data":"source"}},"programResults":{},"credentials":{}})",
                    "invalid type: integer `5`, expected struct ProgramRef"},
        RequestRefusalCase{"a program result ending early",
                    R"({"rowRevision":"r","files":{},"programs":{},"programResults":{"p":[)" + kNotesProgramRef +
                        R"(,true]},"credentials":{}})",
                    "invalid length 3, expected struct ProgramResult with 5 elements"},
        RequestRefusalCase{"an array ending early", R"(["r",{},{},{}])",
                    "invalid length 4, expected struct RestoreRequest with 5 elements"},
        RequestRefusalCase{"an array too long", R"(["r",{},{},{},{},{}])", "invalid length 6, expected fewer elements in array"},
        RequestRefusalCase{"an array with a null map", R"(["r",null,{},{},{}])", "invalid type: null, expected a map"},
        RequestRefusalCase{"neither object nor array", R"("r")", "invalid type: string \"r\", expected struct RestoreRequest"}),
    [](const auto& info) { return testing_support::case_test_name(info.param.name); });

// Between them the two texts use the spellings the decoder allows: a choice as a plain string or
// as an object with a null value, a struct as an object or as an array. They also list map keys in
// different orders. Equal results therefore show that neither spelling nor order matters.
TEST(RestoreRequestDecoding, BothFormsGiveTheSameOrderedMaps) {
  const std::string object = R"({"rowRevision":"rev","files":{"blobs/b":{"target":null},"blobs/a":"source"},
      "programs":{"notes":{"data":"source"},"dict":{"program":null,"data":"target"}},
      "programResults":{"notes":[)" + kNotesProgramRef + R"(,true,null,false,null]},
      "credentials":{"k":"sourceRoaming","j":{"targetLocal":null}}})";
  // Here dict is an array, and the program result is an object that leaves out the two members the
  // other text sets to null; both must decode to the same value.
  const std::string array = R"(["rev",{"blobs/a":"source","blobs/b":"target"},
      {"dict":[null,"target"],"notes":{"program":null,"data":"source"}},
      {"notes":{"program":)" + kNotesProgramRef + R"(,"consented":true,"hasMigration":false}},
      {"j":"targetLocal","k":"sourceRoaming"}])";
  const auto from_object = decode_apply_request(object);
  const auto from_array = decode_apply_request(array);
  // The message is evaluated only on failure, when the variant does hold the text, so std::get
  // cannot throw.
  ASSERT_TRUE(std::holds_alternative<RestoreRequest>(from_object)) << std::get<std::string>(from_object);
  ASSERT_TRUE(std::holds_alternative<RestoreRequest>(from_array)) << std::get<std::string>(from_array);
  const RestoreRequest& request = std::get<RestoreRequest>(from_object);
  // With equality checked here, the expectations below on the object form speak for both.
  EXPECT_EQ(request, std::get<RestoreRequest>(from_array));
  EXPECT_EQ(request.row_revision, "rev");
  EXPECT_EQ(request.files, (std::map<std::string, Side>{{"blobs/a", Side::source}, {"blobs/b", Side::target}}));
  EXPECT_EQ(request.programs.at("dict"), (ProgramChoice{std::nullopt, Side::target}));
  // The notes choice has no program member at all, while dict has an explicit null; both mean no
  // program.
  EXPECT_FALSE(request.programs.at("notes").program);
  EXPECT_EQ(request.program_results.at("notes").program.root, "plugins/notes");
  EXPECT_FALSE(request.program_results.at("notes").book_access);
  EXPECT_EQ(request.credentials, (std::map<std::string, CredentialChoice>{{"j", CredentialChoice::target_local},
                                                                           {"k", CredentialChoice::source_roaming}}));

  // Empty maps are accepted but missing ones are not: leaving out credentials is refused above.
  const auto empty = decode_apply_request(R"({"rowRevision":"r","files":{},"programs":{},"programResults":{},"credentials":{}})");
  ASSERT_TRUE(std::holds_alternative<RestoreRequest>(empty));
  EXPECT_EQ(std::get<RestoreRequest>(empty), (RestoreRequest{"r", {}, {}, {}, {}}));
}

}  // namespace
}  // namespace qm::restore
