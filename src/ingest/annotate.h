#pragma once
// Note annotation: the structure of one source note — front matter,
// headings, links, tags, list items and code blocks — read from its text.
// The scan stores the result per note with tables::note_annotation::upsert.
//
// The passes, in order:
//
// Front matter. A text longer than three bytes that begins with "---\n" or
// "---\r\n" may carry front matter. After the first four bytes, the first of
// "\n---\n", "\n---\r\n", "\n---" that occurs (tried in that order) closes
// it; the front matter is the text from byte four up to that match, taken
// as is (after an opening "---\r\n" it begins with the "\n"). With either of
// the first two closings the body starts after the closing delimiter; with
// only the third, or without any, the body is the whole text. Every later
// pass reads the body.
//
// Tags. A "#" at the start of the body or after a space, tab or newline,
// outside every code-fence range, starts a tag: the run of ASCII letters,
// digits, "-", "/" and "_" after it, kept when its first character is an
// ASCII letter. A code-fence range runs from a line that begins with three
// backticks to the next such line, both included, or to the end of the body
// when unclosed; the ranges serve this pass only. In order of appearance,
// repeats kept.
//
// Wikilinks. Each "[[" up to the next "]]": the text between, cut at the
// first "|" and trimmed of white space, when not empty. The scan resumes
// after the "]]". These targets come first in links.
//
// CommonMark. The body parsed as CommonMark without extensions. Only plain
// text counts: inline code spans, line breaks and inline or block HTML
// contribute nothing. A code block's own text counts as text.
//   - headings: the text of each heading, when not empty;
//   - code_fences: one CodeFence per code block, fenced or indented, even
//     when empty; the language is the fence's info string, null when there
//     is none;
//   - lists: one entry per list item holding the item's own text only, when
//     not empty. A nested item's text goes to the nested item's entry, not to
//     the enclosing item's, and entries are appended as items end, so a
//     nested item's entry precedes that of the item containing it;
//   - links: the destination of each Markdown link (autolinks included,
//     images not), in document order, after the wikilink targets.

#include <string_view>

#include "tables/note_annotation.h"

namespace vellicord::ingest {

using tables::Annotation;
using tables::CodeFence;

// Never fails: every text has an annotation, possibly empty. Notes are
// valid UTF-8 by the time they are annotated, and then so is every string of
// the annotation (a NUL byte reaches the CommonMark results as U+FFFD).
Annotation annotate(std::string_view text);

}  // namespace vellicord::ingest
