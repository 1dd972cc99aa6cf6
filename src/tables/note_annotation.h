#pragma once
// The structural annotation of one source note: what note annotation
// extracts and what table `note_annotation` stores, one row per note.
//
//   note_id             primary key; the note (deleted with it)
//   headings, links,    compact JSON arrays of strings
//   tags, lists
//   code_fences         compact JSON array of CodeFence objects
//   frontmatter         the front matter text, or NULL
//   annotation_version  integer; the scan writes 1
//
// Journal kind "annotation", target the note id. The records live here so
// that the writer needs nothing from ingestion; ingestion names them as
// ingest::Annotation and ingest::CodeFence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.h"
#include "store/write_error.h"
#include "text/json_text.h"

namespace vellicord::tables {

// One code block of a note: its info string (null for an indented block or a
// fence without one) and its text, empty for a fence without content.
struct CodeFence {
  std::optional<std::string> language;
  std::string content;

  bool operator==(const CodeFence&) const = default;
};

// Keys "language" (string or null), then "content".
nlohmann::ordered_json to_json(const CodeFence& fence);

struct Annotation {
  std::vector<std::string> headings;
  std::vector<std::string> links;  // wikilink targets, then Markdown link destinations
  std::vector<std::string> tags;
  std::vector<std::string> lists;  // one entry per list item
  std::vector<CodeFence> code_fences;
  std::optional<std::string> frontmatter;

  bool operator==(const Annotation&) const = default;
};

// Keys in field order: headings, links, tags, lists, code_fences,
// frontmatter (string or null).
nlohmann::ordered_json to_json(const Annotation& annotation);

// The stored list columns, in column order (headings, links, tags, lists,
// code_fences): each the compact JSON text of its member of to_json().
struct AnnotationColumns {
  std::string texts[5];
  // The message for the first text that is not valid UTF-8, in that order.
  std::optional<std::string> error;
};
AnnotationColumns annotation_columns(const Annotation& annotation);

namespace note_annotation {

// Inside the caller's transaction: stores the note's annotation, replacing
// any earlier row, with the lists as compact JSON, and journals
// ("annotation", note_id, "update" when a row existed, else "insert"). The
// journal's before is null; its after is the stored row's JSON form:
// note_id, headings, links, tags, lists, code_fences, frontmatter,
// annotation_version, the lists as JSON arrays. Text that cannot be
// serialised is WriteError Json.
store::WriteResult<void> upsert(store::Connection& conn, std::string_view note_id, const Annotation& annotation,
                                std::int64_t annotation_version);

// Inside the caller's transaction: deletes the note's annotation and, when
// there was one, journals ("annotation", note_id, "delete", null, null).
store::DbResult<void> remove(store::Connection& conn, std::string_view note_id);

}  // namespace note_annotation
}  // namespace vellicord::tables
