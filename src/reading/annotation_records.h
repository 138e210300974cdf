// The annotation records as the web application sees them: `Annotation` (one row of `annotations`, the
// argument of annotation_put and the item of every annotation reply), the annotation with its revision
// token, the inspection and commit results, the commit's conditions, and the page request and page.
// Each is described once; the descriptions drive both the argument decoding and the replies.
// Plain values; safe to share between threads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace qm::reading {

// One annotation. `range` is any JSON value (the source range of the creating event when it came
// through the log); four optional members are left out of the written form when absent, which the
// revision token depends on.
struct Annotation {
  std::string id;
  std::string book_id;
  std::string type;
  std::optional<std::string> cfi_range;
  std::optional<nlohmann::json> range;
  std::optional<std::string> chapter_href;
  std::string text;
  std::optional<std::string> color;
  std::optional<std::string> style;
  std::optional<std::string> content;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const Annotation&, const Annotation&) = default;
};

// One row of `annotations` with its texts viewed in the statement's current row, for the pages, which
// write each row's JSON straight from the row. Valid until the statement steps on.
struct AnnotationRowView {
  std::string_view id;
  std::string_view book_id;
  std::string_view type;
  std::optional<std::string_view> cfi_range;
  std::optional<nlohmann::json> range;
  std::optional<std::string_view> chapter_href;
  std::string_view text;
  std::optional<std::string_view> color;
  std::optional<std::string_view> style;
  std::optional<std::string_view> content;
  std::string_view created_at;
  std::string_view updated_at;
};

// The members of the annotation form, one list for the record and its row view, so that a row writes
// the same bytes whichever of the two carries it.
template <class A>
constexpr auto describe_annotation() {
  using namespace qm::json;
  return record<A>("Annotation", Unknown::ignore, member("id", &A::id), member("bookId", &A::book_id),
                   member("type", &A::type), member_default("cfiRange", &A::cfi_range),
                   member_default("range", &A::range).omitted_when_absent(),
                   member_default("chapterHref", &A::chapter_href), member("text", &A::text),
                   member_default("color", &A::color).omitted_when_absent(),
                   member_default("style", &A::style).omitted_when_absent(),
                   member_default("content", &A::content).omitted_when_absent(),
                   member("createdAt", &A::created_at), member("updatedAt", &A::updated_at));
}
constexpr auto describe_record(json::RecordTag<Annotation>) { return describe_annotation<Annotation>(); }
// Encoding only.
constexpr auto describe_record(json::RecordTag<AnnotationRowView>) { return describe_annotation<AnnotationRowView>(); }

// An annotation and its revision token, written as one flat object: the members of the annotation, then
// "revision" (the items of annotations_list).
struct AnnotationWithRevision {
  Annotation annotation;
  std::string revision;
};
json::RawJson json_form(const AnnotationWithRevision& item);

// The reply of annotation_inspect for an existing annotation.
struct AnnotationInspection {
  Annotation annotation;
  std::string revision;
};
constexpr auto describe_record(json::RecordTag<AnnotationInspection>) {
  using namespace qm::json;
  using I = AnnotationInspection;
  return record<I>("AnnotationInspection", Unknown::ignore, member("annotation", &I::annotation),
                   member("revision", &I::revision));
}

// One precondition of an annotations_commit batch: the annotation that the event of the same position
// changes, and the revision the caller last read of it.
struct AnnotationCondition {
  std::string annotation_id;
  std::string expected_revision;
};
constexpr auto describe_record(json::RecordTag<AnnotationCondition>) {
  using namespace qm::json;
  using C = AnnotationCondition;
  return record<C>("AnnotationCondition", Unknown::refuse, member("annotationId", &C::annotation_id),
                   member("expectedRevision", &C::expected_revision));
}

// The revision of one changed annotation after a commit; none when it no longer exists.
struct AnnotationChange {
  std::string annotation_id;
  std::optional<std::string> revision;
};
constexpr auto describe_record(json::RecordTag<AnnotationChange>) {
  using namespace qm::json;
  using C = AnnotationChange;
  return record<C>("AnnotationChange", Unknown::ignore, member("annotationId", &C::annotation_id),
                   member("revision", &C::revision));
}

// The reply of annotations_commit: `atomic` is always true, one change per condition in their order.
struct AnnotationCommit {
  bool atomic = true;
  std::vector<AnnotationChange> changes;
};
constexpr auto describe_record(json::RecordTag<AnnotationCommit>) {
  using namespace qm::json;
  using C = AnnotationCommit;
  return record<C>("AnnotationCommit", Unknown::ignore, member("atomic", &C::atomic), member("changes", &C::changes));
}

// The request of one annotation page; every member optional, null standing for absent.
struct AnnotationPageQuery {
  std::optional<std::string> book_id;
  std::optional<std::string> kind;
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;
};
constexpr auto describe_record(json::RecordTag<AnnotationPageQuery>) {
  using namespace qm::json;
  using Q = AnnotationPageQuery;
  return record<Q>("AnnotationPageQuery", Unknown::refuse, member("bookId", &Q::book_id), member("kind", &Q::kind),
                   member("query", &Q::query), member("limit", &Q::limit).as_usize(),
                   member("cursor", &Q::cursor));
}

// One page of annotations, newest first; `consistency` is always "live". Each item is the JSON of one
// annotation as the `Annotation` record writes it (the text the page measured against its budgets).
struct AnnotationPage {
  std::vector<json::RawJson> items;
  std::optional<std::string> next_cursor;
  std::string consistency = "live";
};
constexpr auto describe_record(json::RecordTag<AnnotationPage>) {
  using namespace qm::json;
  using P = AnnotationPage;
  return record<P>("AnnotationPage", Unknown::ignore, member("items", &P::items),
                   member("nextCursor", &P::next_cursor), member("consistency", &P::consistency));
}

// The compact JSON form of an annotation, exactly as the replies write it (what the revision token and
// the read budgets measure).
std::string encode_annotation_json(const Annotation& annotation);

}  // namespace qm::reading
