#include "cli/dispatch.h"

#include <cstdio>
#include <cstdlib>

#include "authority/authority.h"
#include "cli/error_mapping.h"
#include "evidence/evidence.h"
#include "protocol/embedded_schemas.h"
#include "protocol/evidence_records.h"
#include "protocol/json_schema.h"

namespace vellicord::cli {

using protocol::CoreError;

namespace {

[[noreturn]] void defect(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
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

std::expected<std::string, CoreError> respond(const nlohmann::ordered_json& response) {
  try {
    return response.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        protocol::make_error(protocol::ErrorCode::WriteError, std::string("serialization error: ") + e.what()));
  }
}

std::expected<std::string, CoreError> dispatch(Command command, store::Connection& conn, const Vault& vault,
                                               std::string_view input_text) {
  (void)vault;
  const CommandInfo& cmd = info(command);
  const std::string_view schema = protocol::embedded_schema(cmd.request_type);
  if (schema.empty()) defect("embedded schema exists for " + std::string(cmd.request_type));
  auto input = validate_and_parse(input_text, schema);
  if (!input) return std::unexpected(input.error());

  switch (command) {
    case Command::ListBlockedActions: {
      auto actions = authority::list_current_blocked_actions(conn);
      if (!actions) return std::unexpected(map_authority_error(actions.error()));
      return respond(protocol::to_json(protocol::ListBlockedActionsResponse{std::move(*actions)}));
    }
    case Command::EvidenceFor: {
      protocol::EvidenceForRequest request;
      try {
        input->get_to(request);
      } catch (const nlohmann::json::exception& e) {
        return std::unexpected(protocol::make_error(protocol::ErrorCode::SchemaValidationFailed, e.what()));
      }
      auto response = evidence::assemble(conn, evidence::EvidenceConfig{}, request.page_id);
      if (!response) return std::unexpected(map_evidence_error(response.error()));
      return respond(protocol::to_json(*response));
    }
    case Command::EvidenceNeighborhood: {
      protocol::EvidenceNeighborhoodRequest request;
      try {
        input->get_to(request);
      } catch (const nlohmann::json::exception& e) {
        return std::unexpected(protocol::make_error(protocol::ErrorCode::SchemaValidationFailed, e.what()));
      }
      auto neighbors = evidence::evidence_neighborhood(conn, request.page_id);
      if (!neighbors) return std::unexpected(protocol::sqlite_error(neighbors.error()));
      return respond(protocol::to_json(protocol::EvidenceNeighborhoodResponse{std::move(*neighbors)}));
    }
    default:
      return std::unexpected(protocol::not_implemented(cmd.subcommand));
  }
}

}  // namespace vellicord::cli
