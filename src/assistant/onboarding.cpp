/*
 * Checks an onboarding submission, commits it once per owner and submission id, and derives the
 * profile and memory changes from it. The accepting call validates, compares the receipt and the
 * profile revision under the write lock, and appends the event. Applying that event writes the
 * receipt, which the accepting call then reads back as its answer. Validation and memory ids use
 * nothing but the event, so applying it again later gives the same result.
 */
#include "assistant/onboarding.h"

#include <nlohmann/json.hpp>

#include "assistant/book_classification.h"
#include "assistant/onboarding_queries.h"
#include "assistant/profile_migration.h"
#include "assistant/user_profile.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/local_event_guard.h"
#include "events/projector.h"
#include "json/decode.h"
#include "json/decode_error.h"
#include "json/encode.h"
#include "json/value.h"

namespace qm::assistant {

namespace {

constexpr std::string_view kOnboardingEventType = "profile.onboarded";
constexpr std::string_view kOnboardingPluginOrigin = "plugin:";
constexpr std::size_t kOnboardingMaxSummaryUnits = 16000;
constexpr std::size_t kOnboardingMaxSeeds = 4;
constexpr std::size_t kOnboardingMaxSeedUnits = 4000;
constexpr std::size_t kOnboardingMaxIdBytes = 64;
// A submission carries no importance, so each seed gets this one. The value is not part of the
// stored event, so changing it also changes what a replay of old submissions writes.
constexpr double kOnboardingSeedImportance = 0.7;

CommandError invalid_onboarding_submission() {
  return CommandError::memory_invalid_input("Invalid onboarding submission");
}

CommandError onboarding_changed() { return CommandError::memory_conflict("Onboarding submission or profile changed"); }

bool onboarding_owner_allowed(std::string_view origin) {
  if (origin == "user" || origin == "agent") return true;
  if (!origin.starts_with(kOnboardingPluginOrigin)) return false;
  // The prefix test above keeps this subtraction from wrapping. The bare prefix leaves 0 and is
  // refused; with its 7 bytes, the longest origin accepted is 71 bytes.
  const std::size_t rest = origin.size() - kOnboardingPluginOrigin.size();
  return rest >= 1 && rest <= kOnboardingMaxIdBytes;
}

bool onboarding_submission_id_allowed(std::string_view id) {
  if (id.empty() || id.size() > kOnboardingMaxIdBytes) return false;
  for (const char c : id) {
    // Comparing ranges directly keeps the result independent of the locale, and the bytes of a
    // non-ASCII character fall outside all of them.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool onboarding_seeds_allowed(const std::vector<Seed>& seeds) {
  if (seeds.size() > kOnboardingMaxSeeds) return false;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const Seed& s = seeds[i];
    if (s.kind != "fact" && s.kind != "preference") return false;
    if (!is_nonblank_within(s.content, kOnboardingMaxSeedUnits)) return false;
    // Compares with the earlier seeds only, at most 6 comparisons for 4 seeds. The kind plays no
    // part, so one text given as both a fact and a preference is refused, while texts differing
    // only in case are distinct.
    for (std::size_t j = 0; j < i; ++j)
      if (seeds[j].content == s.content) return false;
  }
  return true;
}

std::vector<std::string> onboarding_stored_memory_ids(const std::string& memory_ids_json) {
  try {
    return json::decode_json<std::vector<std::string>>(memory_ids_json);
  } catch (const json::DecodeError& e) {
    // The list comes from the database and not from the request, so a decoding failure is reported
    // as internal instead of as invalid input.
    throw internal_error(e.text());
  }
}

// Takes the row by value so that its revision can be moved out. The status is fixed here; a caller
// that has just applied the submission overwrites it.
OnboardingReceipt stored_onboarding_receipt(std::string_view submission_id, OnboardingReceiptRow row) {
  return OnboardingReceipt{"already-completed", std::string(submission_id), std::move(row.revision),
                           onboarding_stored_memory_ids(row.memory_ids_json)};
}

}  // namespace

std::string encode_onboarding_submission(const Change& change) { return json::encode_json_text(change); }

std::string onboarding_memory_id(std::string_view event_id, std::size_t index) {
  std::string text(event_id);
  // The index keeps the ids of one event apart: for an event "e1" the hashed texts are "e1:0" and
  // "e1:1". Another format would give the same seeds new ids on replay.
  text += ':';
  text += std::to_string(index);
  return "onboarding:" + sha256_hex(text);
}

ValidatedSubmission validate_onboarding_submission(const events::EventRow& event) {
  Change change;
  try {
    change = json::decode_value<Change>(event.payload);
  } catch (const json::DecodeError&) {
    throw invalid_onboarding_submission();
  }
  // Has to come before the origin is dereferenced below.
  if (!event.origin) throw invalid_onboarding_submission();
  if (event.type != kOnboardingEventType || event.aggregate_type || event.aggregate_id)
    throw invalid_onboarding_submission();
  if (!onboarding_owner_allowed(*event.origin)) throw invalid_onboarding_submission();
  if (!onboarding_submission_id_allowed(change.submission_id)) throw invalid_onboarding_submission();
  if (!is_revision_token(change.expected_revision, "profile2:")) throw invalid_onboarding_submission();
  if (!is_nonblank_within(change.summary, kOnboardingMaxSummaryUnits)) throw invalid_onboarding_submission();
  if (!onboarding_seeds_allowed(change.seeds)) throw invalid_onboarding_submission();
  // Taken before change is moved into the result. The hash covers the expected revision and the
  // order of the seeds, so a resend that alters either one counts as a different submission.
  std::string request_hash = sha256_hex(encode_onboarding_submission(change));
  return ValidatedSubmission{std::move(change), *event.origin, std::move(request_hash)};
}

std::optional<OnboardingReceipt> onboarding_receipt(sql::Connection& conn, std::string_view submission_id,
                                                    std::string_view owner) {
  std::optional<OnboardingReceiptRow> row = query_onboarding_receipt_row(conn, owner, submission_id);
  if (!row) return std::nullopt;
  return stored_onboarding_receipt(submission_id, std::move(*row));
}

OnboardingReceipt accept_onboarding_submission(sql::Connection& conn, const events::EventRow& event) {
  // This check and the validation after it run before the transaction, so a malformed event fails
  // without taking the write lock.
  events::parse_local_decision_envelope(event);
  const ValidatedSubmission submission = validate_onboarding_submission(event);
  const std::string& submission_id = submission.change.submission_id;

  // An immediate transaction takes the write lock at its start, so no other connection can change
  // the profile or add a receipt between the checks and the append.
  return sql::in_immediate_transaction(conn, [&] {
    check_profile_migration(conn);
    // A submission sent again is answered from its receipt before the clock is looked at, so a resend
    // with an old stamp is still recognised.
    if (auto stored = query_onboarding_receipt_row(conn, submission.owner, submission_id)) {
      // The id alone is not enough: the same id sent with another summary has another hash and is
      // a conflict, not a resend.
      if (stored->request_hash != submission.request_hash) throw onboarding_changed();
      return stored_onboarding_receipt(submission_id, std::move(*stored));
    }
    // Must follow the receipt lookup: a resend still names the revision from before its own commit
    // and would otherwise be refused here.
    if (read_profile_revision(conn).revision != submission.change.expected_revision) throw onboarding_changed();
    events::check_local_decision_clock(conn, event);
    // The submission is stored in its record's object form, whatever form it came in: every reader of the
    // log takes a payload that is an object, and the array form is the same submission.
    events::EventRow stored = event;
    stored.payload = json::parse_json(encode_onboarding_submission(submission.change));
    events::append_and_apply_event(conn, stored, "Incomplete onboarding commit");
    // Reading the receipt back confirms that the append also ran the applier. If it is missing,
    // the throw below ends the transaction as a failure and the event is not kept.
    std::optional<OnboardingReceipt> receipt = onboarding_receipt(conn, submission_id, submission.owner);
    if (!receipt) throw internal_error("Missing onboarding receipt");
    // The lookup labels any receipt as already completed, but this one was written by the current
    // call.
    receipt->status = "completed";
    return std::move(*receipt);
  });
}

bool record_onboarding_receipt(sql::Connection& conn, const events::EventRow& event) {
  const ValidatedSubmission submission = validate_onboarding_submission(event);
  const Change& change = submission.change;
  // Only owner and submission id are compared here, not the hash, so of several such events the
  // first one applied decides and the later ones change nothing.
  if (query_onboarding_receipt_row(conn, submission.owner, change.submission_id)) return false;

  // The derived events are copies of the stored one (id, stamp, times, origin), never stored themselves.
  events::EventRow derived = event;
  derived.type = "profile.updated";
  derived.payload = nlohmann::json::object({{"summary", change.summary}});
  events::apply_domain_event(conn, derived);

  std::vector<std::string> memory_ids;
  memory_ids.reserve(change.seeds.size());
  // The type holds for all seeds; the loop replaces only the payload.
  derived.type = "memory.promoted";
  for (std::size_t i = 0; i < change.seeds.size(); ++i) {
    // The position in the submission feeds the id, so seeds have to be visited in their stored
    // order for the receipt to list matching ids.
    std::string id = onboarding_memory_id(event.id, i);
    derived.payload = nlohmann::json::object({{"memoryId", id},
                                              {"scope", "user"},
                                              {"kind", change.seeds[i].kind},
                                              {"content", change.seeds[i].content},
                                              {"importance", kOnboardingSeedImportance}});
    events::apply_domain_event(conn, derived);
    memory_ids.push_back(std::move(id));
  }

  // Read after the summary has been applied; read earlier, the receipt would carry the revision
  // the submission replaced.
  const std::string revision = read_profile_revision(conn).revision;
  // The receipt goes in last, when the revision and all the memory ids are known. It shares the
  // caller's transaction with the derived changes, so they are kept or dropped together.
  db::execute_cached(conn,
                     "INSERT INTO onboarding_receipts(owner,submission_id,request_hash,revision,memory_ids_json) "
                     "VALUES(?1,?2,?3,?4,?5)",
                     {submission.owner, change.submission_id, submission.request_hash, revision,
                      json::encode_json_text(memory_ids)});
  return true;
}

}  // namespace qm::assistant
