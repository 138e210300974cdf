// The source record of a durable job or of a queued credential publication: where the work came from,
// as a root text and up to 32 branches of step texts. Only its form is checked here; the record is kept
// and handed back as given. A pure function of one JSON value; safe from any thread, touches no table.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qm::plugin_data {

// Accepts an object with exactly "root" (a bounded text of at most 128 UTF-16 units), "paths" (1 to 32
// branches) and "version" (the integer 1) whose compact JSON text is at most 1 MiB; each branch an
// object with exactly "root" (bounded, at most 128, unique among the branches) and "steps" (at most 32
// bounded texts of at most 512 units). Throws "jobs/invalid-plan" with "Invalid job source", "Invalid
// job source paths", "Invalid job source branch" or "Invalid job source steps", checked in that order
// of rules.
void check_job_source(const nlohmann::json& source);

}  // namespace qm::plugin_data
