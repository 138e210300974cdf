// Onboarding: the one step in which the page seeds the assistant's knowledge of a new reader, a profile
// summary and up to four seed facts or preferences, committed as one "profile.onboarded" event. The
// event is the only thing stored in the log; applying it (record_onboarding_receipt, the projector's
// applier of that type) derives a "profile.updated" of the summary and one "memory.promoted" per seed,
// hands them to the projector without storing them, and records a receipt per owner (the event's
// origin) and submission, so that the same submission sent again is answered from the receipt instead
// of being applied twice. The seeds' memory ids and the request hash depend only on the event, so every
// replay writes the same rows again.
//
// Store functions on the connection of `Db`, with its lock held by the caller.
// accept_onboarding_submission runs its own "BEGIN IMMEDIATE" transaction and leaves nothing behind on
// failure; record_onboarding_receipt and onboarding_receipt run inside the caller's transaction;
// validate_onboarding_submission touches no database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::assistant {

// One seed memory of a submission: kind "fact" or "preference" and its text.
struct Seed {
  std::string kind;
  std::string content;
  friend bool operator==(const Seed&, const Seed&) = default;
};

constexpr auto describe_record(json::RecordTag<Seed>) {
  using namespace qm::json;
  return record<Seed>("Seed", Unknown::refuse, member("kind", &Seed::kind), member("content", &Seed::content));
}

// The submission, the payload of the onboarding event. Members it does not declare are ignored: the
// stored event is validated again at every replay, where a refused member would fail the whole rebuild.
struct Change {
  std::string submission_id;
  std::string expected_revision;  // the profile revision the page saw
  std::string summary;
  std::vector<Seed> seeds;
  friend bool operator==(const Change&, const Change&) = default;
};

constexpr auto describe_record(json::RecordTag<Change>) {
  using namespace qm::json;
  return record<Change>("Change", Unknown::ignore,
                        member("submissionId", &Change::submission_id),
                        member("expectedRevision", &Change::expected_revision),
                        member("summary", &Change::summary),
                        member("seeds", &Change::seeds));
}

// The answer of onboarding_commit.
struct OnboardingReceipt {
  std::string status;  // "completed" (this call applied it) or "already-completed" (answered from the receipt)
  std::string submission_id;
  std::string revision;  // the profile revision right after the submission was applied
  std::vector<std::string> memory_ids;  // in seed order
  std::string persistence = "event-log";
  friend bool operator==(const OnboardingReceipt&, const OnboardingReceipt&) = default;
};

constexpr auto describe_record(json::RecordTag<OnboardingReceipt>) {
  using namespace qm::json;
  return record<OnboardingReceipt>("OnboardingReceipt", Unknown::ignore,
                                   member("status", &OnboardingReceipt::status),
                                   member("submissionId", &OnboardingReceipt::submission_id),
                                   member("revision", &OnboardingReceipt::revision),
                                   member("memoryIds", &OnboardingReceipt::memory_ids),
                                   member("persistence", &OnboardingReceipt::persistence));
}

// What validation gives back: the decoded submission, its owner (the event's origin) and request hash.
struct ValidatedSubmission {
  Change change;
  std::string owner;
  std::string request_hash;  // SHA-256 hex of encode_onboarding_submission
};

// The compact JSON of the submission in declaration order: the input of the request hash. Keys the
// payload carried beyond the four, their order and its white space do not reach it.
std::string encode_onboarding_submission(const Change& change);

// The memory id of the seed at `index`: "onboarding:" + SHA-256 hex of "{event id}:{index}".
std::string onboarding_memory_id(std::string_view event_id, std::size_t index);

// Decodes the payload as a Change and checks the event and the submission: type "profile.onboarded"
// without aggregate, origin "user", "agent" or "plugin:" and 1 to 64 bytes, a submissionId of 1 to 64
// ASCII letters, digits, "-" or "_", an expectedRevision "profile2:" + 64 lower-case hex digits, a
// summary that is not blank and at most 16,000 UTF-16 units, at most 4 seeds of kind "fact" or
// "preference" with distinct contents that are not blank and at most 4,000 units each. Every failure is
// "memory/invalid-input" "Invalid onboarding submission".
ValidatedSubmission validate_onboarding_submission(const events::EventRow& event);

// The receipt of (owner, submission id) with status "already-completed", or absent. A stored id list
// that is not a JSON array of texts is "internal" with the decoder's text.
std::optional<OnboardingReceipt> onboarding_receipt(sql::Connection& conn, std::string_view submission_id,
                                                    std::string_view owner);

// Commits one onboarding event: the envelope ("Invalid local decision envelope"), the submission, then
// in one immediate transaction the profile gate, the receipt (the same request hash answers the stored
// receipt and appends nothing; another is "memory/conflict" "Onboarding submission or profile
// changed"), the profile revision (the same conflict), the decision clock, the append and its
// projection, and the receipt it wrote, answered with status "completed".
OnboardingReceipt accept_onboarding_submission(sql::Connection& conn, const events::EventRow& event);

// The applier of "profile.onboarded" (inside the caller's transaction): validates the stored event,
// answers false without writing when its receipt exists, else applies the derived summary update and
// seed memories through the projector, reads the new profile revision and inserts the receipt.
bool record_onboarding_receipt(sql::Connection& conn, const events::EventRow& event);

}  // namespace qm::assistant
