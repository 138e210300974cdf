// The context source revision and bundle publication. The source revision ("cbsource1:" + the clock's
// generation + ":" + its counter) names one state of every table a bundle is read from; the web
// application takes it before it reads, and a bundle is published, as one "context.bundlePublished"
// event, only while the revision is still current. The same revision is the proof a sealed context
// resource carries, re-checked before every read, save and commit of that resource.
//
// Store functions on the connection of `Db`, with its lock held by the caller. The current and check
// functions run inside the caller's transaction; the other two open and end their own and leave nothing
// behind on failure.
#pragma once

#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::assistant {

// The answer of context_bundle_publish.
struct BundlePublication {
  std::string version;
  bool changed = false;  // this call appended the publication event
  std::string persistence = "event-log";
  friend bool operator==(const BundlePublication&, const BundlePublication&) = default;
};

constexpr auto describe_record(json::RecordTag<BundlePublication>) {
  using namespace qm::json;
  return record<BundlePublication>("BundlePublication", Unknown::ignore,
                                   member("version", &BundlePublication::version),
                                   member("changed", &BundlePublication::changed),
                                   member("persistence", &BundlePublication::persistence));
}

// Creates the clock row (counter 0) when missing and answers the revision built from it, unchecked.
std::string current_context_source_revision(sql::Connection& conn);

// The profile gate, then: the clock row exists, holds a 32-digit lower-case hex generation and a counter
// of at least 0, and its revision is byte-equal to `revision`; otherwise "memory/conflict" "Context
// source proof is no longer current". Never creates the row.
void check_context_source_revision(sql::Connection& conn, std::string_view revision);

// The profile gate and current_context_source_revision in one deferred transaction of its own.
std::string read_context_bundle_source_revision(sql::Connection& conn);

// Builds the bundle of the event's payload, checks the envelope ("context.bundlePublished", aggregate
// "contextBundle" with the bundle's version as id, no createdAt: else "memory/invalid-input" "Invalid
// bundle publication envelope"), then inside "BEGIN IMMEDIATE": the profile gate, the source revision
// ("memory/conflict" "Context sources changed during assembly"), the decision clock, and the append
// unless the version is already stored.
BundlePublication publish_context_bundle(sql::Connection& conn, const events::EventRow& event,
                                         std::string_view expected_read_revision);

}  // namespace qm::assistant
