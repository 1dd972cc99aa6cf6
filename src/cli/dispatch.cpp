#include "cli/dispatch.h"

#include <cstdio>
#include <cstdlib>

#include "authority/authority.h"
#include "cli/error_mapping.h"
#include "evidence/claim_coverage.h"
#include "evidence/dirty.h"
#include "evidence/evidence.h"
#include "evidence/synthesis.h"
#include "ingest/scan.h"
#include "links/interlink.h"
#include "links/structural_execution.h"
#include "links/structural_repair.h"
#include "planning/plan.h"
#include "planning/sketch_cache.h"
#include "protocol/authority_records.h"
#include "protocol/coverage_records.h"
#include "protocol/dirty_records.h"
#include "protocol/embedded_schemas.h"
#include "protocol/evidence_records.h"
#include "protocol/interlink_records.h"
#include "protocol/json_schema.h"
#include "protocol/plan_records.h"
#include "protocol/publish_records.h"
#include "protocol/report_records.h"
#include "protocol/sketch_records.h"
#include "protocol/structural_records.h"
#include "protocol/synthesis_records.h"
#include "publishing/publish.h"
#include "reports/reports.h"
#include "store/clock.h"

namespace vellicord::cli {

using protocol::CoreError;

namespace {

[[noreturn]] void defect(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Decodes a validated request into its record through the record's
// from_json. A value the schema let pass but the record can't hold is
// schema_validation_failed with the decoder's text as the message and no
// details.
template <class T>
std::expected<T, CoreError> decode(const nlohmann::json& input) {
  try {
    return input.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(protocol::make_error(protocol::ErrorCode::SchemaValidationFailed, e.what()));
  }
}

}  // namespace

std::expected<nlohmann::json, CoreError> validate_and_parse(std::string_view input_text,
                                                            std::string_view schema_text) {
  nlohmann::json input;
  try {
    input = nlohmann::json::parse(input_text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(protocol::schema_validation_failed({std::string("invalid JSON: ") + e.what()}));
  }
  // Parsed in document order so violations come out in the schema's order.
  const auto schema = nlohmann::ordered_json::parse(schema_text, nullptr, false);
  if (schema.is_discarded()) defect("embedded schema is valid JSON");
  auto compiled = protocol::CompiledSchema::compile(schema);
  if (!compiled) defect("embedded schema compiles: " + compiled.error());
  auto errors = compiled->validate(input);
  if (!errors.empty()) return std::unexpected(protocol::schema_validation_failed(std::move(errors)));
  return input;
}

ResponseLine ResponseLine::whole(std::string text) {
  ResponseLine line;
  line.size_ = text.size();
  line.text_ = std::move(text);
  return line;
}

std::optional<ResponseLine> ResponseLine::streamed(Writer write) {
  std::size_t size = 0;
  text::JsonWriter counter([&](std::string_view piece) { size += piece.size(); });
  if (!write(counter)) return std::nullopt;
  counter.finish();
  ResponseLine line;
  line.writer_ = std::move(write);
  line.size_ = size;
  return line;
}

void ResponseLine::write(const text::JsonWriter::Sink& put) const {
  if (writer_) {
    text::JsonWriter w(put);
    (void)writer_(w);
    w.finish();
  } else {
    put(text_);
  }
  put("\n");
}

std::string ResponseLine::str() const {
  if (!writer_) return text_;
  std::string out;
  out.reserve(size_);
  text::JsonWriter w(out);
  (void)writer_(w);
  return out;
}

namespace {

// Runs a serializer; its failure (text that is not UTF-8) is a write error.
template <class F>
std::expected<ResponseLine, CoreError> serialized(F&& dump) {
  try {
    return ResponseLine::whole(dump());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        protocol::make_error(protocol::ErrorCode::WriteError, std::string("serialization error: ") + e.what()));
  }
}

}  // namespace

std::expected<ResponseLine, CoreError> respond(const nlohmann::ordered_json& response) {
  return serialized([&] { return response.dump(); });
}

std::expected<ResponseLine, CoreError> respond_streamed(ResponseLine::Writer write) {
  auto line = ResponseLine::streamed(std::move(write));
  if (!line) {
    return std::unexpected(protocol::make_error(protocol::ErrorCode::WriteError,
                                                "serialization error: response text is not valid UTF-8"));
  }
  return std::move(*line);
}

std::expected<ResponseLine, CoreError> dispatch(Command command, store::Connection& conn, const Vault& vault,
                                               std::string_view input_text) {
  const CommandInfo& cmd = info(command);
  const std::string_view schema = protocol::embedded_schema(cmd.request_type);
  if (schema.empty()) defect("embedded schema exists for " + std::string(cmd.request_type));
  auto input = validate_and_parse(input_text, schema);
  if (!input) return std::unexpected(input.error());

  switch (command) {
    case Command::Scan: {
      auto scanned = ingest::scan(conn, ingest::ScanConfig{vault.root});
      if (!scanned) return std::unexpected(map_scan_error(scanned.error()));
      return respond(protocol::to_json(*scanned));
    }
    case Command::WindowsFor: {
      auto request = decode<protocol::WindowsForRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto windows = planning::sketch_cache::windows_for_note(conn, request->note_id);
      if (!windows) return std::unexpected(protocol::sqlite_error(windows.error()));
      return respond(protocol::to_json(protocol::WindowsForResponse{std::move(*windows)}));
    }
    case Command::WindowsNeedingSketch: {
      auto request = decode<protocol::WindowsNeedingSketchRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto page = planning::sketch_cache::windows_needing_sketch(conn, request->model_id, request->prompt_version,
                                                                 request->schema_version, request->after_window_id,
                                                                 request->limit);
      if (!page) return std::unexpected(map_write_error(page.error()));
      return respond(protocol::to_json(*page));
    }
    case Command::RecordSketch: {
      auto request = decode<protocol::RecordSketchRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto recorded = planning::sketch_cache::insert_sketch(conn, *request);
      if (!recorded) return std::unexpected(map_write_error(recorded.error()));
      return respond(protocol::to_json(protocol::RecordSketchResponse{.written = true}));
    }
    case Command::Plan: {
      auto request = decode<protocol::PlanRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = planning::plan(conn, *request);
      if (!response) return std::unexpected(map_plan_error(response.error()));
      return respond(protocol::to_json(*response));
    }
    case Command::FreezePage:
    case Command::UnfreezePage: {
      auto request = decode<protocol::FreezePageRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto change = command == Command::FreezePage ? authority::freeze_page(conn, request->page_id)
                                                   : authority::unfreeze_page(conn, request->page_id);
      if (!change) return std::unexpected(map_authority_error(change.error()));
      return respond(protocol::to_json(protocol::FreezePageResponse{
          change->event_id, change->event_kind, protocol::page_lookup_entry_from_page(change->page)}));
    }
    case Command::ListBlockedActions: {
      auto actions = authority::list_current_blocked_actions(conn);
      if (!actions) return std::unexpected(map_authority_error(actions.error()));
      return respond(protocol::to_json(protocol::ListBlockedActionsResponse{std::move(*actions)}));
    }
    case Command::ApplyBlockedAction: {
      auto request = decode<protocol::ApplyBlockedActionRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto action = authority::apply_current_action(conn, request->action_id);
      if (!action) return std::unexpected(map_authority_error(action.error()));
      return respond(protocol::to_json(protocol::ApplyBlockedActionResponse{std::move(*action)}));
    }
    case Command::EvidenceFor: {
      auto request = decode<protocol::EvidenceForRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = evidence::assemble(conn, evidence::EvidenceConfig{}, request->page_id);
      if (!response) return std::unexpected(map_evidence_error(response.error()));
      return respond(protocol::to_json(*response));
    }
    case Command::EvidenceNeighborhood: {
      auto request = decode<protocol::EvidenceNeighborhoodRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto neighbors = evidence::evidence_neighborhood(conn, request->page_id);
      if (!neighbors) return std::unexpected(protocol::sqlite_error(neighbors.error()));
      return respond(protocol::to_json(protocol::EvidenceNeighborhoodResponse{std::move(*neighbors)}));
    }
    case Command::Dirty: {
      auto request = decode<protocol::DirtyRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto report = evidence::dirty::check(conn, request->page_id);
      if (!report) return std::unexpected(map_dirty_error(report.error()));
      return respond(protocol::to_json(evidence::dirty::to_response(*report)));
    }
    case Command::DirtyPages: {
      auto request = decode<protocol::DirtyPagesRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto reports = evidence::dirty::dirty_pages(
          conn, {request->model_id, request->provider_id, request->prompt_version, request->schema_version,
                 request->template_version});
      if (!reports) return std::unexpected(map_dirty_error(reports.error()));
      protocol::DirtyPagesResponse response;
      for (const auto& report : *reports) response.dirty_pages.push_back(evidence::dirty::to_entry(report));
      return respond(protocol::to_json(response));
    }
    case Command::ReadCoveragePlanningInput: {
      auto request = decode<protocol::ReadCoveragePlanningInputRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = evidence::claim_coverage::read_planning_input(conn, *request, store::now_secs());
      if (!response) return std::unexpected(map_claim_coverage_error(response.error()));
      return respond_streamed([response = std::move(*response)](text::JsonWriter& w) {
        return protocol::write_json(w, response);
      });
    }
    case Command::ValidateClaimCoverage: {
      auto request = decode<protocol::ValidateClaimCoverageRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = evidence::claim_coverage::validate_and_persist(conn, *request, store::now_secs());
      if (!response) return std::unexpected(map_claim_coverage_error(response.error()));
      return respond_streamed([response = std::move(*response)](text::JsonWriter& w) {
        return protocol::write_json(w, response);
      });
    }
    case Command::ReadSynthesisState: {
      auto request = decode<protocol::ReadSynthesisStateRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = evidence::synthesis::read_synthesis_state(conn, *request, store::now_secs());
      if (!response) return std::unexpected(map_synthesis_error(response.error()));
      return respond_streamed([response = std::move(*response)](text::JsonWriter& w) {
        return protocol::write_json(w, response);
      });
    }
    case Command::WriteSynthesisResult: {
      auto request = decode<protocol::WriteSynthesisResultRequest>(*input);
      if (!request) return std::unexpected(request.error());
      const auto sections = protocol::section_rows(*request);
      auto written = evidence::synthesis::write_synthesis_result(conn, protocol::stitched_row(*request), sections);
      if (!written) return std::unexpected(map_write_error(written.error()));
      return respond(protocol::to_json(protocol::WriteSynthesisResultResponse{}));
    }
    case Command::InterlinkAnalyze: {
      auto request = decode<protocol::InterlinkAnalyzeRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = interlink::analyze(conn, vault.root);
      if (!response) return std::unexpected(map_interlink_error(response.error()));
      // Large wikis give large analyses: written page by page.
      return serialized([&] { return protocol::dump_compact(*response); });
    }
    case Command::InterlinkApply: {
      auto request = decode<protocol::InterlinkApplyRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = interlink::apply(conn, vault.root, *request);
      if (!response) return std::unexpected(map_interlink_error(response.error()));
      return respond(protocol::to_json(*response));
    }
    case Command::StructuralExecute: {
      auto request = decode<protocol::StructuralExecuteRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = structural_execution::repair_existing_duplicate(conn, vault.root, *request);
      if (!response) return std::unexpected(map_structural_execution_error(response.error()));
      return respond(protocol::to_json(*response));
    }
    case Command::StructuralAuto: {
      auto request = decode<protocol::StructuralAutoRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = structural_repair::run_automatic_repair(conn, vault.root, *request);
      if (!response) return std::unexpected(map_structural_repair_error(response.error()));
      return respond(protocol::to_json(*response));
    }
    case Command::Publish: {
      auto request = decode<protocol::PublishRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = publishing::publish::publish(conn, vault.root, *request);
      if (!response) return std::unexpected(map_publish_error(response.error()));
      return respond(protocol::to_json(*response));
    }
    case Command::PageLookup: {
      auto request = decode<protocol::PageLookupRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto response = reports::page_lookup(conn, vault.root, request->selector);
      if (!response) return std::unexpected(map_report_error(response.error()));
      return respond(protocol::to_json(*response));
    }
    case Command::PublishCandidates: {
      auto response = reports::publish_candidates(conn, vault.root);
      if (!response) return std::unexpected(map_report_error(response.error()));
      return respond(protocol::to_json(*response));
    }
    case Command::StatusReport: {
      auto response = reports::status_report(conn, vault.root);
      if (!response) return std::unexpected(map_report_error(response.error()));
      return respond(protocol::to_json(*response));
    }
    default:
      return std::unexpected(protocol::not_implemented(cmd.subcommand));
  }
}

}  // namespace vellicord::cli
