#include "protocol/synthesis_records.h"

#include "protocol/request_fields.h"
#include "text/json_text.h"

#include <unordered_map>

namespace vellicord::protocol {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

tables::SynthesisIdentity identity_fields(const json& j) {
  return tables::SynthesisIdentity{
      .model_id = string_field(j, "model_id"),
      .provider_id = string_field(j, "provider_id"),
      .prompt_version = string_field(j, "prompt_version"),
      .schema_version = string_field(j, "schema_version"),
      .template_version = string_field(j, "template_version"),
  };
}

template <class T>
ordered_json record_array(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

void from_json(const json& j, ReadSynthesisStateRequest& request) {
  request.page_id = string_field(j, "page_id");
  request.identity = identity_fields(j);
}

void from_json(const json& j, SectionPayload& section) {
  section.section_id = string_field(j, "section_id");
  section.section_evidence_fingerprint = string_field(j, "section_evidence_fingerprint");
  section.section_contract_fingerprint = string_field(j, "section_contract_fingerprint");
  section.generated_markdown = string_field(j, "generated_markdown");
  section.citations_json = string_field(j, "citations_json");
  section.claim_refs_json = string_field(j, "claim_refs_json");
}

void from_json(const json& j, WriteSynthesisResultRequest& request) {
  request.page_id = string_field(j, "page_id");
  request.evidence_fingerprint = string_field(j, "evidence_fingerprint");
  request.coverage_contract_fingerprint = string_field(j, "coverage_contract_fingerprint");
  request.identity = identity_fields(j);
  const json& sections = j.at("sections");
  if (!sections.is_array()) throw json::type_error::create(302, "sections: expected an array", nullptr);
  for (const auto& section : sections) request.sections.push_back(section.get<SectionPayload>());
  request.stitched_markdown = string_field(j, "stitched_markdown");
  request.stitched_citations_json = string_field(j, "stitched_citations_json");
  request.stitched_claim_refs_json = string_field(j, "stitched_claim_refs_json");
}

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

PartitionCacheEntry to_entry(const tables::PartitionCacheRow& row) { return {row.partition_json, row.created_at}; }

SectionCacheEntry to_entry(const tables::SectionCacheRow& row) {
  return {row.section_id,     row.section_evidence_fingerprint, row.section_contract_fingerprint,
          row.generated_markdown, row.citations_json,           row.claim_refs_json,
          row.created_at};
}

SynthesisCacheEntry to_entry(const tables::SynthesisCacheRow& row) {
  return {row.coverage_contract_fingerprint, row.generated_markdown, row.citations_json, row.claim_refs_json,
          row.created_at};
}

ordered_json to_json(const PartitionCacheEntry& entry) {
  ordered_json j;
  j["partition_json"] = entry.partition_json;
  j["created_at"] = entry.created_at;
  return j;
}

ordered_json to_json(const SectionCacheEntry& entry) {
  ordered_json j;
  j["section_id"] = entry.section_id;
  j["section_evidence_fingerprint"] = entry.section_evidence_fingerprint;
  j["section_contract_fingerprint"] = entry.section_contract_fingerprint;
  j["generated_markdown"] = entry.generated_markdown;
  j["citations_json"] = entry.citations_json;
  j["claim_refs_json"] = entry.claim_refs_json;
  j["created_at"] = entry.created_at;
  return j;
}

ordered_json to_json(const SynthesisCacheEntry& entry) {
  ordered_json j;
  j["coverage_contract_fingerprint"] = entry.coverage_contract_fingerprint;
  j["generated_markdown"] = entry.generated_markdown;
  j["citations_json"] = entry.citations_json;
  j["claim_refs_json"] = entry.claim_refs_json;
  j["created_at"] = entry.created_at;
  return j;
}

ordered_json to_json(const SynthesisEvidenceItem& item) {
  ordered_json j;
  j["evidence_id"] = item.evidence_id;
  j["window_id"] = item.window_id;
  j["note_path"] = item.note_path;
  j["heading"] = nullptr;
  j["text"] = item.text;
  j["context"] = item.context.str();
  j["support_role"] = item.support_role;
  j["support_score"] = item.support_score;
  return j;
}

ordered_json to_json(const ReadSynthesisStateResponse& response) {
  ordered_json j;
  j["partition"] = response.partition ? to_json(*response.partition) : ordered_json(nullptr);
  j["sections"] = record_array(response.sections);
  j["synthesis"] = response.synthesis ? to_json(*response.synthesis) : ordered_json(nullptr);
  j["evidence_items"] = record_array(response.evidence_items);
  j["evidence_fingerprint"] = response.evidence_fingerprint;
  j["readiness"] = to_json(response.readiness);
  if (response.current_coverage) j["current_coverage"] = to_json(*response.current_coverage);
  if (response.claim_coverage_contract) j["claim_coverage_contract"] = to_json(*response.claim_coverage_contract);
  j["current_page"] = to_json(response.current_page);
  j["ownership_constraints"] =
      response.ownership_constraints ? to_json(*response.ownership_constraints) : ordered_json(nullptr);
  j["neighbors"] = record_array(response.neighbors);
  return j;
}

ordered_json to_json(const WriteSynthesisResultResponse& response) {
  ordered_json j;
  j["written"] = response.written;
  return j;
}

bool write_json(text::JsonWriter& w, const ReadSynthesisStateResponse& response) {
  try {
    w.begin_object();
    w.key("partition").raw(response.partition ? to_json(*response.partition).dump() : "null");
    w.key("sections").raw(record_array(response.sections).dump());
    w.key("synthesis").raw(response.synthesis ? to_json(*response.synthesis).dump() : "null");
    w.key("evidence_items").begin_array();
    std::unordered_map<const void*, std::string> contexts;  // window text -> its escaped form
    for (const auto& item : response.evidence_items) {
      w.begin_object();
      w.key("evidence_id").value(item.evidence_id);
      w.key("window_id").value(item.window_id);
      w.key("note_path").value(item.note_path);
      w.key("heading").null();
      w.key("text").value(item.text);
      auto [context, added] = contexts.try_emplace(item.context.identity());
      if (added && !text::append_json_string(context->second, item.context)) return false;
      w.key("context").raw(context->second);
      w.key("support_role").value(item.support_role);
      w.key("support_score").value(item.support_score);
      w.end_object();
    }
    w.end_array();
    w.key("evidence_fingerprint").value(response.evidence_fingerprint);
    w.key("readiness").raw(to_json(response.readiness).dump());
    if (response.current_coverage) {
      w.key("current_coverage");
      write_json(w, *response.current_coverage);
    }
    if (response.claim_coverage_contract) {
      w.key("claim_coverage_contract");
      write_json(w, *response.claim_coverage_contract);
    }
    w.key("current_page").raw(to_json(response.current_page).dump());
    w.key("ownership_constraints")
        .raw(response.ownership_constraints ? to_json(*response.ownership_constraints).dump() : "null");
    w.key("neighbors").raw(record_array(response.neighbors).dump());
    w.end_object();
  } catch (const json::exception&) {
    return false;
  }
  return w.ok();
}

}  // namespace vellicord::protocol
