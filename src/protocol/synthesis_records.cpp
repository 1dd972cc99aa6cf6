/*
 * Carries page synthesis data between its wire form, its request and response records, and the
 * cache rows of the tables namespace. An incoming write request is decoded through field tables,
 * then split by stitched_row and section_rows into one page row and one row per section. In the
 * other direction, to_entry reduces cache rows to response entries. These can be output as an
 * ordered tree by to_json or streamed by write_json, both from the same table. Evidence items are
 * the exception: their keys are spelled out by hand in both forms and have to be kept in step.
 */
#include "protocol/synthesis_records.h"

#include <unordered_map>

#include "protocol/request_fields.h"
#include "text/fields_json.h"

namespace vellicord::protocol {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using text::field;
using text::field_list;

// The five strings a request carries beside its own.
constexpr auto kIdentity = field_list(
    field("model_id", &tables::SynthesisIdentity::model_id),
    field("provider_id", &tables::SynthesisIdentity::provider_id),
    field("prompt_version", &tables::SynthesisIdentity::prompt_version),
    field("schema_version", &tables::SynthesisIdentity::schema_version),
    field("template_version", &tables::SynthesisIdentity::template_version));

// inline_fields puts the identity's keys beside page_id and not in a nested object: the request
// reads {"page_id": ..., "model_id": ..., "provider_id": ...} and so on, though the record keeps
// them in one identity member.
constexpr auto kReadSynthesisStateRequest = field_list(
    field("page_id", &ReadSynthesisStateRequest::page_id),
    text::inline_fields(&ReadSynthesisStateRequest::identity, kIdentity));

constexpr auto kSectionPayload = field_list(
    field("section_id", &SectionPayload::section_id),
    field("section_evidence_fingerprint", &SectionPayload::section_evidence_fingerprint),
    field("section_contract_fingerprint", &SectionPayload::section_contract_fingerprint),
    field("generated_markdown", &SectionPayload::generated_markdown),
    field("citations_json", &SectionPayload::citations_json),
    field("claim_refs_json", &SectionPayload::claim_refs_json));

// Page-level fingerprints come first, then the inlined identity, which applies to the stitched
// page and to every section. The sections don't repeat it, so section_rows has to copy it into
// each row.
constexpr auto kWriteSynthesisResultRequest = field_list(
    field("page_id", &WriteSynthesisResultRequest::page_id),
    field("evidence_fingerprint", &WriteSynthesisResultRequest::evidence_fingerprint),
    field("coverage_contract_fingerprint", &WriteSynthesisResultRequest::coverage_contract_fingerprint),
    text::inline_fields(&WriteSynthesisResultRequest::identity, kIdentity),
    field("sections", &WriteSynthesisResultRequest::sections),
    field("stitched_markdown", &WriteSynthesisResultRequest::stitched_markdown),
    field("stitched_citations_json", &WriteSynthesisResultRequest::stitched_citations_json),
    field("stitched_claim_refs_json", &WriteSynthesisResultRequest::stitched_claim_refs_json));

constexpr auto kPartitionCacheEntry = field_list(
    field("partition_json", &PartitionCacheEntry::partition_json),
    field("created_at", &PartitionCacheEntry::created_at));

// Like kSectionPayload with created_at added, since a stored section has a time and an incoming
// one doesn't. The shared keys should stay equal so that a client can use one spelling for both.
constexpr auto kSectionCacheEntry = field_list(
    field("section_id", &SectionCacheEntry::section_id),
    field("section_evidence_fingerprint", &SectionCacheEntry::section_evidence_fingerprint),
    field("section_contract_fingerprint", &SectionCacheEntry::section_contract_fingerprint),
    field("generated_markdown", &SectionCacheEntry::generated_markdown),
    field("citations_json", &SectionCacheEntry::citations_json),
    field("claim_refs_json", &SectionCacheEntry::claim_refs_json),
    field("created_at", &SectionCacheEntry::created_at));

constexpr auto kSynthesisCacheEntry = field_list(
    field("coverage_contract_fingerprint", &SynthesisCacheEntry::coverage_contract_fingerprint),
    field("generated_markdown", &SynthesisCacheEntry::generated_markdown),
    field("citations_json", &SynthesisCacheEntry::citations_json),
    field("claim_refs_json", &SynthesisCacheEntry::claim_refs_json),
    field("created_at", &SynthesisCacheEntry::created_at));

// Only current_coverage and claim_coverage_contract lose their key when empty. The table drives
// both to_json and write_json, so an entry added here needs a type that both forms can output.
constexpr auto kReadSynthesisStateResponse = field_list(
    field("partition", &ReadSynthesisStateResponse::partition),
    field("sections", &ReadSynthesisStateResponse::sections),
    field("synthesis", &ReadSynthesisStateResponse::synthesis),
    field("evidence_items", &ReadSynthesisStateResponse::evidence_items),
    field("evidence_fingerprint", &ReadSynthesisStateResponse::evidence_fingerprint),
    field("readiness", &ReadSynthesisStateResponse::readiness),
    field("current_coverage", &ReadSynthesisStateResponse::current_coverage).omitted_when_empty(),
    field("claim_coverage_contract", &ReadSynthesisStateResponse::claim_coverage_contract).omitted_when_empty(),
    field("current_page", &ReadSynthesisStateResponse::current_page),
    field("ownership_constraints", &ReadSynthesisStateResponse::ownership_constraints),
    field("neighbors", &ReadSynthesisStateResponse::neighbors));

constexpr auto kWriteSynthesisResultResponse = field_list(field("written", &WriteSynthesisResultResponse::written));

}  // namespace

void from_json(const json& j, ReadSynthesisStateRequest& request) {
  read_fields(j, kReadSynthesisStateRequest, request);
}

// A section of the request, read by the request's list through its own
// from_json.
void from_json(const json& j, SectionPayload& section) { read_fields(j, kSectionPayload, section); }

void from_json(const json& j, WriteSynthesisResultRequest& request) {
  read_fields(j, kWriteSynthesisResultRequest, request);
}

// Builds the row for the whole page from the stitched_ members, which become the row's plain
// generated_markdown, citations_json and claim_refs_json. The request has neither a rowid nor a
// time, so both are 0 here and a caller must not take them for real values. The sections are left
// to section_rows.
tables::SynthesisCacheRow stitched_row(const WriteSynthesisResultRequest& request) {
  return tables::SynthesisCacheRow{
      .rowid = 0,
      .page_id = request.page_id,
      .evidence_fingerprint = request.evidence_fingerprint,
      .coverage_contract_fingerprint = request.coverage_contract_fingerprint,
      .identity = request.identity,
      .generated_markdown = request.stitched_markdown,
      .citations_json = request.stitched_citations_json,
      .claim_refs_json = request.stitched_claim_refs_json,
      .created_at = 0,
  };
}

// Yields one row per section in request order, each with the request's page_id and identity, so
// the rows stand alone without the request. Three sections give three rows; no sections give an
// empty vector. Sections that share a section_id are not merged. created_at is 0, as in
// stitched_row.
std::vector<tables::SectionCacheRow> section_rows(const WriteSynthesisResultRequest& request) {
  std::vector<tables::SectionCacheRow> rows;
  rows.reserve(request.sections.size());
  for (const auto& section : request.sections) {
    rows.push_back(tables::SectionCacheRow{
        .page_id = request.page_id,
        .section_id = section.section_id,
        .section_evidence_fingerprint = section.section_evidence_fingerprint,
        .section_contract_fingerprint = section.section_contract_fingerprint,
        .identity = request.identity,
        .generated_markdown = section.generated_markdown,
        .citations_json = section.citations_json,
        .claim_refs_json = section.claim_refs_json,
        .created_at = 0,
    });
  }
  return rows;
}

// The braces are positional, so the values must follow the member order of the entry. Swapping two
// members of the same type in the record would compile and silently exchange their contents; the
// same holds for the two overloads below.
PartitionCacheEntry to_entry(const tables::PartitionCacheRow& row) { return {row.partition_json, row.created_at}; }

// Leaves out page_id and identity, which are the same for all sections built from one request, and
// keeps the section's own fingerprints.
SectionCacheEntry to_entry(const tables::SectionCacheRow& row) {
  return {row.section_id,     row.section_evidence_fingerprint, row.section_contract_fingerprint,
          row.generated_markdown, row.citations_json,           row.claim_refs_json,
          row.created_at};
}

// Keeps coverage_contract_fingerprint but drops the row's evidence_fingerprint, which the response
// carries at its top level from its own member.
SynthesisCacheEntry to_entry(const tables::SynthesisCacheRow& row) {
  return {row.coverage_contract_fingerprint, row.generated_markdown, row.citations_json, row.claim_refs_json,
          row.created_at};
}

ordered_json to_json(const PartitionCacheEntry& entry) { return text::tree_of(kPartitionCacheEntry, entry); }
ordered_json to_json(const SectionCacheEntry& entry) { return text::tree_of(kSectionCacheEntry, entry); }
ordered_json to_json(const SynthesisCacheEntry& entry) { return text::tree_of(kSynthesisCacheEntry, entry); }

// Hand-written: the wire form carries a "heading" that is always null, and
// the items of one window carry its text, escaped once for the whole list.
ordered_json to_json(const SynthesisEvidenceItem& item) {
  // ordered_json keeps insertion order, so these assignments fix the key order and must match the
  // sequence in write_json below.
  ordered_json j;
  j["evidence_id"] = item.evidence_id;
  j["window_id"] = item.window_id;
  j["note_path"] = item.note_path;
  j["heading"] = nullptr;
  j["text"] = item.text;
  // Makes a separate string for each item, so in the tree form items of one window don't share
  // their text.
  j["context"] = item.context.str();
  j["support_role"] = item.support_role;
  j["support_score"] = item.support_score;
  return j;
}

// Streams the items as one array. The cache is keyed by the identity pointer of the context, not
// by its characters: ten items that share one window text escape it once and reuse the result nine
// times, while equal text under another identity is just escaped again. The map lives only for
// this call, so an address can't be matched against text from an earlier one.
bool write_json(text::JsonWriter& w, std::span<const SynthesisEvidenceItem> items) {
  std::unordered_map<const void*, std::string> contexts;  // window text -> its escaped form
  w.begin_array();
  for (const auto& item : items) {
    w.begin_object();
    w.key("evidence_id").value(item.evidence_id);
    w.key("window_id").value(item.window_id);
    w.key("note_path").value(item.note_path);
    w.key("heading").null();
    w.key("text").value(item.text);
    // try_emplace adds an empty string only for an identity not met before; added then tells
    // whether the escaping still has to be done.
    auto [context, added] = contexts.try_emplace(item.context.identity());
    // Returning here leaves the object and the array open, so after false the output is incomplete
    // and must be dropped.
    if (added && !text::append_json_string(context->second, item.context)) return false;
    // The cached text is already a complete JSON string, so it goes in raw. Passing it to value
    // would escape it a second time, turning \n into \\n.
    w.key("context").raw(context->second);
    w.key("support_role").value(item.support_role);
    w.key("support_score").value(item.support_score);
    w.end_object();
  }
  w.end_array();
  // The calls in the loop aren't checked one by one; the writer's state is read once at the end.
  return w.ok();
}

ordered_json to_json(const ReadSynthesisStateResponse& response) {
  return text::tree_of(kReadSynthesisStateResponse, response);
}

// This response has only the tree form; the streaming overloads below cover the read side.
ordered_json to_json(const WriteSynthesisResultResponse& response) {
  return text::tree_of(kWriteSynthesisResultResponse, response);
}

// write_object takes the table that to_json gives to tree_of, so a key added or renamed there
// reaches both output forms at once.
bool write_json(text::JsonWriter& w, const PartitionCacheEntry& entry) {
  return text::write_object(w, kPartitionCacheEntry, entry);
}
bool write_json(text::JsonWriter& w, const SectionCacheEntry& entry) {
  return text::write_object(w, kSectionCacheEntry, entry);
}
bool write_json(text::JsonWriter& w, const SynthesisCacheEntry& entry) {
  return text::write_object(w, kSynthesisCacheEntry, entry);
}
// The result has to be checked, since a failure in a nested value can leave a partly written
// object behind.
bool write_json(text::JsonWriter& w, const ReadSynthesisStateResponse& response) {
  return text::write_object(w, kReadSynthesisStateResponse, response);
}

}  // namespace vellicord::protocol
