// Cover normalisation and the cover-candidate test: the two rules by which the covers code accepts an
// image. Normalisation turns any cover into the form that is stored (an SVG of at most 1 MiB, or a raster
// image that fits 600 × 900, small files passed through byte for byte, everything else flattened onto
// white and re-encoded as JPEG at quality 85); the candidate test is how the book readers decide whether
// an embedded image may serve as a cover.
//
// Pure functions that touch no shared state: they may run on any thread, and being CPU-bound they run
// on their caller's (the blocking pool, the import task, or the database open); never under `Db`'s lock
// where the caller can avoid it. Every failure answers nothing or false, without a message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "covers/cover_image.h"

namespace qm::covers {

// An SVG (sniffed, or declared exactly "image/svg+xml" with bytes that sniff as nothing) is kept as a
// copy when at most 1 MiB. Raster bytes are decoded by their content whatever the declared type (so a
// raster file declared as SVG is handled as the raster it is); a decode failure, an empty image and one
// without cover proportions answer nothing, the last told from the header before anything is decoded.
// A PNG, JPEG or WebP that fits the box and is at most 512 KiB comes back unchanged with its sniffed
// type. Anything else is scaled into the box when it does not fit (Lanczos3, after a box pre-filter
// when it shrinks by much), flattened onto white and encoded as "image/jpeg". The output always owns
// fresh copies.
std::optional<CoverImage> normalize_cover_image(const CoverImage& input);

// An SVG passes when it is at most 1 MiB; anything else passes when its header gives a size that the
// decoder accepts (within the decode limit), with cover proportions and the smaller side at least 120
// pixels. Only the header is read, so a candidate costs the same whatever its size; an unreadable
// header (empty input included) answers false.
bool is_usable_cover_image(std::span<const std::uint8_t> bytes);

// Whether neither side is more than kMaxCoverAspect times the other (both at least 1).
bool has_cover_proportions(std::uint32_t width, std::uint32_t height);

// The size an image takes in the cover box: ratio = min(600 / width, 900 / height) in double precision,
// each side max(1, side × ratio rounded half away from zero). Only for images that do not fit.
std::pair<std::uint32_t, std::uint32_t> cover_box_size(std::uint32_t width, std::uint32_t height);

}  // namespace qm::covers
