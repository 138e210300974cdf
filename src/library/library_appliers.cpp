/*
 * Ties each library event name to the function that applies it, in one compile-time table that the
 * projector receives as a span. The entries for book.imported and book.coverExtracted name a
 * further function, refuse_unstorable_book_blob; the others leave that place out.
 */
#include "library/library_appliers.h"

#include <array>

#include "library/apply_books.h"
#include "library/apply_merge.h"

namespace qm::library {

namespace {
// The array takes its length from the entries, so a new event needs only a new line here, with its
// name spelled exactly as the event carries it.
constexpr std::array kAppliers{
    events::ApplierEntry{"book.imported", &library::apply_book_imported, &library::refuse_unstorable_book_blob},
    events::ApplierEntry{"book.opened", &library::apply_book_opened},
    events::ApplierEntry{"book.starred", &library::apply_book_starred},
    events::ApplierEntry{"book.finished", &library::apply_book_finished},
    events::ApplierEntry{"book.metadataEdited", &library::apply_book_metadata_edited},
    events::ApplierEntry{"book.coverExtracted", &library::apply_book_cover_extracted,
                         &library::refuse_unstorable_book_blob},
    events::ApplierEntry{"book.narrativityClassified", &library::apply_book_narrativity_classified},
    events::ApplierEntry{"book.chapterDigested", &library::apply_book_chapter_digested},
    events::ApplierEntry{"book.addedToCollection", &library::apply_book_added_to_collection},
    events::ApplierEntry{"book.removedFromCollection", &library::apply_book_removed_from_collection},
    events::ApplierEntry{"book.removed", &library::apply_book_removed},
    events::ApplierEntry{"collection.created", &library::apply_collection_created},
    events::ApplierEntry{"collection.renamed", &library::apply_collection_renamed},
    events::ApplierEntry{"collection.removed", &library::apply_collection_removed},
    events::ApplierEntry{"book.merged", &library::apply_book_merged},
};
}  // namespace

// The span borrows the table, which has static storage, so it stays valid for the whole run.
std::span<const events::ApplierEntry> library_appliers() { return kAppliers; }

}  // namespace qm::library
