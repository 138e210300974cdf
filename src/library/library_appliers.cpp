#include "library/library_appliers.h"

#include <array>

#include "library/apply_books.h"
#include "library/apply_merge.h"

namespace qm::library {

namespace {
constexpr std::array kAppliers{
    events::ApplierEntry{"book.imported", &events::apply_book_imported},
    events::ApplierEntry{"book.opened", &events::apply_book_opened},
    events::ApplierEntry{"book.starred", &events::apply_book_starred},
    events::ApplierEntry{"book.finished", &events::apply_book_finished},
    events::ApplierEntry{"book.metadataEdited", &events::apply_book_metadata_edited},
    events::ApplierEntry{"book.coverExtracted", &events::apply_book_cover_extracted},
    events::ApplierEntry{"book.narrativityClassified", &events::apply_book_narrativity_classified},
    events::ApplierEntry{"book.chapterDigested", &events::apply_book_chapter_digested},
    events::ApplierEntry{"book.addedToCollection", &events::apply_book_added_to_collection},
    events::ApplierEntry{"book.removedFromCollection", &events::apply_book_removed_from_collection},
    events::ApplierEntry{"book.removed", &events::apply_book_removed},
    events::ApplierEntry{"collection.created", &events::apply_collection_created},
    events::ApplierEntry{"collection.renamed", &events::apply_collection_renamed},
    events::ApplierEntry{"collection.removed", &events::apply_collection_removed},
    events::ApplierEntry{"book.merged", &events::apply_book_merged},
};
}  // namespace

std::span<const events::ApplierEntry> library_appliers() { return kAppliers; }

}  // namespace qm::library
