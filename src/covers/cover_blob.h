// Storing a normalised cover: the blob "cover:" followed by the book id, written through the blob store,
// which registers it with kind "cover_image" (a kind that sync pushes). The books table is not touched;
// callers record the cover state themselves.
//
// Needs exclusive use of the connection for the call: a command body holds the `Db` lock, the database
// open uses its connection before it is shared.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/sqlite.h"
#include "covers/cover_image.h"

namespace qm::covers {

// "cover:" + book id; the id is not checked.
std::string cover_blob_key(std::string_view book_id);

// Stores the image's bytes with its type under the book's cover key; the lower-case hexadecimal SHA-256
// of the bytes. The errors are those of store_blob_bytes, unchanged.
std::string store_cover_blob(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view book_id,
                             const CoverImage& image, FileSystem& fs = posix_file_system());

}  // namespace qm::covers
