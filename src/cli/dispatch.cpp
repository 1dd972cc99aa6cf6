#include "cli/dispatch.h"

#include <cstdio>
#include <cstdlib>

#include "authority/authority.h"
#include "cli/error_mapping.h"
#include "evidence/evidence.h"
#include "ingest/scan.h"
#include "links/interlink.h"
#include "planning/dirty.h"
#include "planning/plan.h"
#include "planning/sketch_cache.h"
#include "protocol/dirty_records.h"
#include "protocol/embedded_schemas.h"
#include "protocol/evidence_records.h"
#include "protocol/interlink_records.h"
#include "protocol/json_schema.h"
#include "protocol/plan_records.h"
#include "protocol/sketch_records.h"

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

namespace {

// Runs a serializer; its failure (text that is not UTF-8) is a write error.
template <class F>
std::expected<std::string, CoreError> serialized(F&& dump) {
  try {
    return dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        protocol::make_error(protocol::ErrorCode::WriteError, std::string("serialization error: ") + e.what()));
  }
}

}  // namespace

std::expected<std::string, CoreError> respond(const nlohmann::ordered_json& response) {
  return serialized([&] { return response.dump(); });
}

std::expected<std::string, CoreError> dispatch(Command command, store::Connection& conn, const Vault& vault,
                                               std::string_view input_text) {
  const CommandInfo& cmd = info(command);
  const std::string_view schema = protocol::embedded_schema(cmd.request_type);
  if (schema.empty()) defect("embedded schema exists for " + std::string(cmd.request_type));
  auto input = validate_and_parse(input_text, schema);
  if (!input) return std::unexpected(input.error());

  switch (command) {
    case Command::Scan: {
      auto scanned = ingest::run_intelligence_collection(conn, ingest::ScanConfig{vault.root});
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
    case Command::ListBlockedActions: {
      auto actions = authority::list_current_blocked_actions(conn);
      if (!actions) return std::unexpected(map_authority_error(actions.error()));
      return respond(protocol::to_json(protocol::ListBlockedActionsResponse{std::move(*actions)}));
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
      auto report = planning::dirty::check(conn, request->page_id);
      if (!report) return std::unexpected(map_dirty_error(report.error()));
      return respond(protocol::to_json(planning::dirty::to_response(*report)));
    }
    case Command::DirtyPages: {
      auto request = decode<protocol::DirtyPagesRequest>(*input);
      if (!request) return std::unexpected(request.error());
      auto reports = planning::dirty::dirty_pages(
          conn, {request->model_id, request->provider_id, request->prompt_version, request->schema_version,
                 request->template_version});
      if (!reports) return std::unexpected(map_dirty_error(reports.error()));
      protocol::DirtyPagesResponse response;
      for (const auto& report : *reports) response.dirty_pages.push_back(planning::dirty::to_entry(report));
      return respond(protocol::to_json(response));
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
    default:
      return std::unexpected(protocol::not_implemented(cmd.subcommand));
  }
}

}  // namespace vellicord::cli
