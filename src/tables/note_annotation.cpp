/*
 * Turns a note's annotation into JSON column texts, stores them as one row and journals the
 * change. annotation_columns does the serialising once, and upsert uses the same texts for the row
 * and for the journal's after image, so the two cannot drift apart. upsert and remove both count
 * the existing rows before they write, because the count decides what is journalled.
 */
#include "tables/note_annotation.h"

#include <nlohmann/json.hpp>

#include "store/vc.h"
#include "text/fields_json.h"

namespace vellicord::tables {

namespace {

using text::field;
using text::field_list;

constexpr auto kCodeFenceFields = field_list(
    field("language", &CodeFence::language),
    field("content", &CodeFence::content));

constexpr auto kAnnotationFields = field_list(
    field("headings", &Annotation::headings),
    field("links", &Annotation::links),
    field("tags", &Annotation::tags),
    field("lists", &Annotation::lists),
    field("code_fences", &Annotation::code_fences),
    field("frontmatter", &Annotation::frontmatter));

}  // namespace

nlohmann::ordered_json to_json(const CodeFence& fence) { return text::tree_of(kCodeFenceFields, fence); }

nlohmann::ordered_json to_json(const Annotation& annotation) { return text::tree_of(kAnnotationFields, annotation); }

// Four string lists fill texts[0] to texts[3] and the code fences fill texts[4]; upsert binds and
// names the texts by these positions. An empty list gives [] and not an empty string.
AnnotationColumns annotation_columns(const Annotation& annotation) {
  AnnotationColumns out;
  const std::vector<std::string>* lists[] = {&annotation.headings, &annotation.links, &annotation.tags,
                                             &annotation.lists};
  // Later errors do not replace the first: if links and tags both fail, the message for links is
  // kept. The remaining texts are still written, so callers must look at error before using them.
  const auto keep_error = [&](const text::JsonWriter& w) {
    if (w.error() && !out.error) out.error = w.error();
  };
  for (int i = 0; i < 4; ++i) {
    text::JsonWriter w(out.texts[i]);
    w.begin_array();
    for (const auto& item : *lists[i]) w.value(item);
    w.end_array();
    keep_error(w);
  }
  text::JsonWriter w(out.texts[4]);
  w.begin_array();
  for (const auto& fence : annotation.code_fences) text::write_object(w, kCodeFenceFields, fence);
  w.end_array();
  keep_error(w);
  return out;
}


namespace note_annotation {

store::WriteResult<void> upsert(store::Connection& conn, std::string_view note_id, const Annotation& annotation,
                                    std::int64_t annotation_version) {
  const AnnotationColumns columns = annotation_columns(annotation);
  // Checked ahead of the first statement, so a list that cannot be serialised leaves the database
  // untouched.
  if (columns.error) return std::unexpected(store::WriteError::json(*columns.error));
  // Has to run before the INSERT OR REPLACE; afterwards the count would be 1 even for a new note,
  // and the journal would say update.
  auto existing = store::query_int(conn, "SELECT COUNT(*) FROM note_annotation WHERE note_id = ?1", note_id);
  if (!existing) return std::unexpected(store::WriteError::sqlite(existing.error()));
  const auto& texts = columns.texts;
  auto written = store::execute(conn,
                         "INSERT OR REPLACE INTO note_annotation(note_id, headings, links, tags, lists, "
                         "code_fences, frontmatter, annotation_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         note_id, texts[0], texts[1], texts[2], texts[3], texts[4], annotation.frontmatter,
                         annotation_version);
  if (!written) return std::unexpected(store::WriteError::sqlite(written.error()));
  // The journal's after holds the stored columns as they are, the list
  // texts just stored written in unchanged (the stored row is no record of
  // its own, so it has no field list).
  std::string after;
  text::JsonWriter out(after);
  out.begin_object();
  out.key("note_id").value(note_id);
  const char* keys[5] = {"headings", "links", "tags", "lists", "code_fences"};
  // raw puts the stored text in as JSON. With value, a list such as ["a"] would be journalled as
  // one quoted string instead of an array.
  for (int i = 0; i < 5; ++i) out.key(keys[i]).raw(texts[i]);
  out.key("frontmatter").optional(annotation.frontmatter);
  out.key("annotation_version").value(annotation_version);
  out.end_object();
  // The front matter is first serialised here, after the row is stored, so on this error the
  // caller must roll back its transaction to undo the row.
  if (out.error()) return std::unexpected(store::WriteError::json(*out.error()));
  auto journalled =
      store::vc::append(conn, "annotation", note_id, *existing > 0 ? store::vc::kUpdate : store::vc::kInsert, std::nullopt, after,
                 std::nullopt);
  if (!journalled) return std::unexpected(store::WriteError::sqlite(journalled.error()));
  return {};
}


store::DbResult<void> remove(store::Connection& conn, std::string_view note_id) {
  // store::execute returns no row count, so the rows are counted before the delete.
  auto annotations = store::query_int(conn, "SELECT COUNT(*) FROM note_annotation WHERE note_id = ?1", note_id);
  if (!annotations) return std::unexpected(annotations.error());
  auto deleted = store::execute(conn, "DELETE FROM note_annotation WHERE note_id = ?1", note_id);
  if (!deleted) return std::unexpected(deleted.error());
  // Removing the annotation of a note that has none succeeds and leaves no journal entry.
  if (*annotations >= 1) {
    return store::vc::append(conn, "annotation", note_id, store::vc::kDelete, std::nullopt, std::nullopt,
                             std::nullopt);
  }
  return {};
}

}  // namespace note_annotation
}  // namespace vellicord::tables
