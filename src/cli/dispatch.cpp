/*
 * Takes one command from request text to a finished response line. The text is checked against the
 * command's embedded schema, then the handler at the command's index decodes it into a record,
 * runs the operation and turns the outcome into a ResponseLine or a CoreError. Decoding comes
 * after validation and relies on it for the request's shape. Bad requests and failed operations
 * come back as error values, while a broken embedded schema aborts the process. A streamed line
 * holds a callback instead of text, so it is serialized again each time it is written or turned
 * into a string.
 */
#include "cli/dispatch.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <type_traits>
#include <utility>
#include <vector>

#include "authority/authority.h"
#include "cli/error_mapping.h"
#include "evidence/coverage_planning_input.h"
#include "evidence/coverage_validation.h"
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
#include "tables/window_manifest.h"

namespace vellicord::cli {

using protocol::CoreError;

namespace {

// For faults in the program's own embedded data, which a different request could not mend. The
// length is passed to the format because a string_view need not end in a null byte. The abort runs
// no destructors, so callers must not count on cleanup.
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
  // Only the JSON library's exceptions become an error value; anything else thrown while decoding,
  // such as std::bad_alloc, passes on to the caller.
  try {
    return input.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(protocol::make_error(protocol::ErrorCode::SchemaValidationFailed, e.what()));
  }
}

}  // namespace

// Sorts failures by who caused them: a bad request is returned as an error, a bad schema ends the
// process. The schema text is parsed again on each call.
std::expected<nlohmann::json, CoreError> validate_and_parse(std::string_view input_text,
                                                            std::string_view schema_text) {
  nlohmann::json input;
  try {
    // Empty text is not a JSON document and ends up in the catch below, so even a command that
    // takes no request needs some JSON that its schema accepts.
    input = nlohmann::json::parse(input_text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(protocol::schema_validation_failed({std::string("invalid JSON: ") + e.what()}));
  }
  // Parsed in document order so violations come out in the schema's order.
  const auto schema = nlohmann::ordered_json::parse(schema_text, nullptr, false);
  // The schema was parsed with exceptions turned off, so a syntax error shows up as a discarded
  // value and has to be tested for here.
  if (schema.is_discarded()) defect("embedded schema is valid JSON");
  auto compiled = protocol::CompiledSchema::compile(schema);
  if (!compiled) defect("embedded schema compiles: " + compiled.error());
  auto errors = compiled->validate(input);
  // The whole list goes into one error, so the user gets all the reported violations at once
  // instead of the first one alone.
  if (!errors.empty()) return std::unexpected(protocol::schema_validation_failed(std::move(errors)));
  return input;
}

// The size is taken before the move, since the moved-from string no longer has a dependable
// length. writer_ is left unset, which is how write and str recognise a line that holds its text.
ResponseLine ResponseLine::whole(std::string text) {
  ResponseLine line;
  line.size_ = text.size();
  line.text_ = std::move(text);
  return line;
}

// Makes a trial run of the writer with a sink that only adds up lengths: pieces of 3 and 5 bytes
// give a size of 8. A failure is thus known before any output has gone out, and the size is known
// without keeping the text. The writer must give the same text on each run, or the size will be
// wrong. The newline added by write is not counted.
std::optional<ResponseLine> ResponseLine::streamed(Writer write) {
  std::size_t size = 0;
  text::JsonWriter counter([&](std::string_view piece) { size += piece.size(); });
  if (!write(counter)) return std::nullopt;
  // Comes before the size is copied, so that any bytes the writer puts out on finishing are
  // counted too.
  counter.finish();
  ResponseLine line;
  // The writer is moved only now, after the trial run has used it.
  line.writer_ = std::move(write);
  line.size_ = size;
  return line;
}

// The text may reach the sink in many pieces, and the closing newline comes as a piece of its own
// for both kinds of line. The writer's result is dropped because streamed already ran the same
// writer successfully; otherwise this line would not exist.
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

// Gives the text without the newline that write adds. For a streamed line each call runs the
// writer again and builds the full text in memory.
std::string ResponseLine::str() const {
  if (!writer_) return text_;
  std::string out;
  // The size from the trial run lets the string be allocated once instead of growing as pieces
  // arrive.
  out.reserve(size_);
  text::JsonWriter w(out);
  (void)writer_(w);
  return out;
}

namespace {

// Runs a serializer; its failure (text that is not UTF-8) is a write error.
template <class F>
std::expected<ResponseLine, CoreError> serialized(F&& dump) {
  // The argument is a callable and not finished text because the exception is thrown during the
  // dump, which therefore has to run inside this try.
  try {
    return ResponseLine::whole(dump());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        protocol::make_error(protocol::ErrorCode::WriteError, std::string("serialization error: ") + e.what()));
  }
}

}  // namespace

std::expected<ResponseLine, CoreError> respond(const nlohmann::ordered_json& response) {
  // An ordered_json dumps its keys in the order they were inserted, so the order in which a
  // response is built is the order the user sees. The reference captured here is used only during
  // this call.
  return serialized([&] { return response.dump(); });
}

// The callback outlives this call inside the returned line, so whatever it uses must be owned by
// it or live at least as long.
std::expected<ResponseLine, CoreError> respond_streamed(ResponseLine::Writer write) {
  auto line = ResponseLine::streamed(std::move(write));
  if (!line) {
    return std::unexpected(protocol::make_error(protocol::ErrorCode::WriteError,
                                                "serialization error: response text is not valid UTF-8"));
  }
  // The dereferenced optional is an lvalue; without the move the line and its callback would be
  // copied.
  return std::move(*line);
}

namespace {

// ---- Operations --------------------------------------------------------------
// Each command runs one operation: a free function taking the connection,
// then the vault root when it reads or writes the vault's files, then the
// decoded request unless the command takes none. It answers with the
// command's response record or its module's error. Where a module's own
// function has that shape the table names it; the functions here give the
// others that shape.

// What std::expected::transform returns; this standard library lacks it.
template <class T, class E, class F>
auto transformed(std::expected<T, E>&& result, F&& make) {
  // An expected of void has no value to hand over, so make is called without arguments. When
  // insert_sketch succeeds, for example, make() alone builds the response with written set to
  // true.
  if constexpr (std::is_void_v<T>) {
    using U = std::invoke_result_t<F>;
    if (!result) return std::expected<U, E>(std::unexpect, std::move(result).error());
    return std::expected<U, E>(make());
  } else {
    using U = std::invoke_result_t<F, T&&>;
    // On failure make is not called and the error moves on with its type unchanged, so the table
    // row can still name the error mapping that fits the wrapped function.
    if (!result) return std::expected<U, E>(std::unexpect, std::move(result).error());
    return std::expected<U, E>(make(std::move(*result)));
  }
}

// Takes the vault root but no request, which is the shape run_operation looks for when the row
// says NoRequest.
auto scan(store::Connection& conn, const std::filesystem::path& vault_root) {
  return ingest::scan(conn, ingest::ScanConfig{vault_root});
}

auto windows_for(store::Connection& conn, const protocol::WindowsForRequest& request) {
  return transformed(tables::window_manifest::windows_of_note(conn, request.note_id),
                     [](auto windows) { return protocol::WindowsForResponse{std::move(windows)}; });
}

// Passes the result on as it is. after_window_id and limit come from the request, so the caller
// decides where a batch starts and how long it may be.
auto windows_needing_sketch(store::Connection& conn, const protocol::WindowsNeedingSketchRequest& request) {
  return planning::sketch_cache::windows_needing_sketch(conn, request.model_id, request.prompt_version,
                                                        request.schema_version, request.after_window_id,
                                                        request.limit);
}

auto record_sketch(store::Connection& conn, const protocol::RecordSketchRequest& request) {
  return transformed(planning::sketch_cache::insert_sketch(conn, request),
                     [] { return protocol::RecordSketchResponse{.written = true}; });
}

// Shared by freezing and unfreezing. The page entry is built from the page that the change itself
// returned, so no second read is made that could see a later state.
auto freeze_response(authority::AuthorityResult<authority::FreezeChange> change) {
  return transformed(std::move(change), [](authority::FreezeChange c) {
    return protocol::FreezePageResponse{std::move(c.event_id), std::move(c.event_kind),
                                        protocol::page_lookup_entry_from_page(c.page)};
  });
}

auto freeze_page(store::Connection& conn, const protocol::FreezePageRequest& request) {
  return freeze_response(authority::freeze_page(conn, request.page_id));
}

auto unfreeze_page(store::Connection& conn, const protocol::FreezePageRequest& request) {
  return freeze_response(authority::unfreeze_page(conn, request.page_id));
}

auto list_blocked_actions(store::Connection& conn) {
  return transformed(authority::list_current_blocked_actions(conn),
                     [](auto actions) { return protocol::ListBlockedActionsResponse{std::move(actions)}; });
}

// Only the action id is passed on; the fingerprint is the one stored with the action, as
// apply_current_action takes none.
auto apply_blocked_action(store::Connection& conn, const protocol::ApplyBlockedActionRequest& request) {
  return transformed(authority::apply_current_action(conn, request.action_id),
                     [](auto action) { return protocol::ApplyBlockedActionResponse{std::move(action)}; });
}

// Evidence is gathered with the default configuration; the page id is the only thing the request
// contributes.
auto evidence_for(store::Connection& conn, const protocol::EvidenceForRequest& request) {
  return evidence::assemble(conn, evidence::EvidenceConfig{}, request.page_id);
}

auto evidence_neighborhood(store::Connection& conn, const protocol::EvidenceNeighborhoodRequest& request) {
  return transformed(evidence::evidence_neighborhood(conn, request.page_id),
                     [](auto neighbors) { return protocol::EvidenceNeighborhoodResponse{std::move(neighbors)}; });
}

auto dirty(store::Connection& conn, const protocol::DirtyRequest& request) {
  return transformed(evidence::dirty::check(conn, request.page_id),
                     [](const auto& report) { return evidence::dirty::to_response(report); });
}

auto dirty_pages(store::Connection& conn, const protocol::DirtyPagesRequest& request) {
  // The values are matched to the members by position, so their order must follow the declaration
  // of SynthesisIdentity.
  const evidence::dirty::SynthesisIdentity identity{request.model_id, request.provider_id, request.prompt_version,
                                                    request.schema_version, request.template_version};
  return transformed(evidence::dirty::dirty_pages(conn, identity), [](const auto& reports) {
    protocol::DirtyPagesResponse response;
    // Entries keep the order of the reports, and no reports give an empty list, not an error.
    for (const auto& report : reports) response.dirty_pages.push_back(evidence::dirty::to_entry(report));
    return response;
  });
}

auto read_coverage_planning_input(store::Connection& conn,
                                  const protocol::ReadCoveragePlanningInputRequest& request) {
  // The clock is read here and handed in, so the operation gets one fixed time for the request.
  return evidence::claim_coverage::read_planning_input(conn, request, store::now_secs());
}

auto validate_claim_coverage(store::Connection& conn, const protocol::ValidateClaimCoverageRequest& request) {
  return evidence::claim_coverage::validate_and_persist(conn, request, store::now_secs());
}

auto read_synthesis_state(store::Connection& conn, const protocol::ReadSynthesisStateRequest& request) {
  return evidence::synthesis::read_synthesis_state(conn, request, store::now_secs());
}

auto write_synthesis_result(store::Connection& conn, const protocol::WriteSynthesisResultRequest& request) {
  // The request is split into section rows and one stitched row, and both go into a single call.
  // The sections are a named local so that they stay alive throughout it.
  const auto sections = protocol::section_rows(request);
  return transformed(evidence::synthesis::write_synthesis_result(conn, protocol::stitched_row(request), sections),
                     [] { return protocol::WriteSynthesisResultResponse{}; });
}

// The request is decoded but not read. The parameter is needed because the table row names a
// request record, which handle then passes to the operation.
auto interlink_analyze(store::Connection& conn, const std::filesystem::path& vault_root,
                       const protocol::InterlinkAnalyzeRequest&) {
  return interlink::analyze(conn, vault_root);
}

// repair_existing_duplicate is overloaded; this is the one without a session.
auto structural_execute(store::Connection& conn, const std::filesystem::path& vault_root,
                        const protocol::StructuralExecuteRequest& request) {
  // An overloaded name cannot be used as an auto template argument, so the table cannot name it
  // directly; an ordinary call picks the overload by its arguments.
  return structural_execution::repair_existing_duplicate(conn, vault_root, request);
}

auto page_lookup(store::Connection& conn, const std::filesystem::path& vault_root,
                 const protocol::PageLookupRequest& request) {
  return reports::page_lookup(conn, vault_root, request.selector);
}

// ---- Handlers ----------------------------------------------------------------

// The request of a command that takes none: validated against the
// command's schema, then dropped.
struct NoRequest {};

// How a response record becomes its line.
enum class Written {
  Whole,     // its JSON tree, dumped
  Compact,   // its own compact text (dump_compact), built page by page
  Streamed,  // written straight to the output (write_json)
};

// Hands the operation the vault root when it takes one.
template <auto Operation, class... Request>
auto run_operation(store::Connection& conn, const Vault& vault, const Request&... request) {
  // The choice is made at compile time from the signature. scan accepts a connection and a path,
  // so it gets the root; windows_for has no path parameter and takes the other branch. The request
  // pack is empty for NoRequest. An operation that fits neither shape does not compile.
  if constexpr (std::is_invocable_v<decltype(Operation), store::Connection&, const std::filesystem::path&,
                                    const Request&...>) {
    return Operation(conn, vault.root, request...);
  } else {
    return Operation(conn, request...);
  }
}

template <auto MapError, Written How, class Response, class Error>
std::expected<ResponseLine, CoreError> answer(std::expected<Response, Error>&& result) {
  // The mapping runs before any serializing, so a failed operation yields only its CoreError and
  // no part of a response.
  if (!result) return std::unexpected(MapError(result.error()));
  if constexpr (How == Written::Whole) {
    return respond(protocol::to_json(*result));
  } else if constexpr (How == Written::Compact) {
    // Built inside serialized so that a JSON exception from dump_compact becomes a write error, as
    // it does for a whole response.
    return serialized([&] { return protocol::dump_compact(*result); });
  } else {
    // The record is moved into the callback because the line is written after this function has
    // returned and its result is gone; a captured reference would dangle. respond_streamed runs
    // the callback once straight away, so text that cannot be written is reported here.
    return respond_streamed(
        [response = std::move(*result)](text::JsonWriter& w) { return protocol::write_json(w, response); });
  }
}

// Decodes the validated request into `Request`, runs `Operation`, maps its
// error through `MapError` (one of error_mapping.h's) and writes its
// response as `How` says.
template <class Request, auto Operation, auto MapError, Written How>
std::expected<ResponseLine, CoreError> handle(store::Connection& conn, const Vault& vault,
                                              const nlohmann::json& input) {
  // Decided at compile time, so decode is not instantiated for NoRequest, which has no from_json.
  if constexpr (std::is_same_v<Request, NoRequest>) {
    return answer<MapError, How>(run_operation<Operation>(conn, vault));
  } else {
    auto request = decode<Request>(input);
    // Returning here means a request that cannot be decoded does not reach the operation, and so
    // changes nothing.
    if (!request) return std::unexpected(request.error());
    return answer<MapError, How>(run_operation<Operation>(conn, vault, *request));
  }
}

// Decode, run, map, respond: everything after validation.
using Handler = std::expected<ResponseLine, CoreError> (*)(store::Connection&, const Vault&, const nlohmann::json&);

struct HandlerRow {
  // Not read when a command runs; it is there for the order check below, since dispatch picks the
  // row by position.
  Command command;
  Handler handle;
};

// One row per command, in the order of Command:
//   request record (or NoRequest), operation, error mapping, how the response is written.
constexpr std::array<HandlerRow, kCommandCount> kHandlers = [] {
  using enum Command;
  using enum Written;
  using namespace protocol;
  // The record in a row must agree with the request_type of the same command in command_table:
  // dispatch validates against that schema, then handle decodes into this record, and the compiler
  // does not compare the two. An error mapping that cannot take the operation's error does fail to
  // compile. As an example, the Scan row drops its validated input, calls scan with the connection
  // and vault root, sends a failure through map_scan_error and dumps a success as a whole tree.
  return std::array<HandlerRow, kCommandCount>{{
      {Scan, handle<NoRequest, scan, map_scan_error, Whole>},
      {WindowsFor, handle<WindowsForRequest, windows_for, map_db_error, Whole>},
      {Plan, handle<PlanRequest, planning::plan, map_plan_error, Whole>},
      {EvidenceFor, handle<EvidenceForRequest, evidence_for, map_evidence_error, Whole>},
      {ReadCoveragePlanningInput,
       handle<ReadCoveragePlanningInputRequest, read_coverage_planning_input, map_claim_coverage_error, Streamed>},
      {ValidateClaimCoverage,
       handle<ValidateClaimCoverageRequest, validate_claim_coverage, map_claim_coverage_error, Streamed>},
      {Dirty, handle<DirtyRequest, dirty, map_dirty_error, Whole>},
      {WindowsNeedingSketch, handle<WindowsNeedingSketchRequest, windows_needing_sketch, map_write_error, Whole>},
      {RecordSketch, handle<RecordSketchRequest, record_sketch, map_write_error, Whole>},
      {ReadSynthesisState, handle<ReadSynthesisStateRequest, read_synthesis_state, map_synthesis_error, Streamed>},
      {WriteSynthesisResult, handle<WriteSynthesisResultRequest, write_synthesis_result, map_write_error, Whole>},
      {DirtyPages, handle<DirtyPagesRequest, dirty_pages, map_dirty_error, Whole>},
      {EvidenceNeighborhood, handle<EvidenceNeighborhoodRequest, evidence_neighborhood, map_db_error, Whole>},
      {Publish, handle<PublishRequest, publishing::publish::publish, map_publish_error, Whole>},
      {StructuralExecute,
       handle<StructuralExecuteRequest, structural_execute, map_structural_execution_error, Whole>},
      {StructuralAuto,
       handle<StructuralAutoRequest, structural_repair::run_automatic_repair, map_structural_repair_error, Whole>},
      {InterlinkAnalyze, handle<InterlinkAnalyzeRequest, interlink_analyze, map_interlink_error, Compact>},
      {InterlinkApply, handle<InterlinkApplyRequest, interlink::apply, map_interlink_error, Whole>},
      {FreezePage, handle<FreezePageRequest, freeze_page, map_authority_error, Whole>},
      {UnfreezePage, handle<FreezePageRequest, unfreeze_page, map_authority_error, Whole>},
      {ListBlockedActions, handle<NoRequest, list_blocked_actions, map_authority_error, Whole>},
      {ApplyBlockedAction, handle<ApplyBlockedActionRequest, apply_blocked_action, map_authority_error, Whole>},
      {PageLookup, handle<PageLookupRequest, page_lookup, map_report_error, Whole>},
      {PublishCandidates, handle<NoRequest, reports::publish_candidates, map_report_error, Whole>},
      {StatusReport, handle<NoRequest, reports::status_report, map_report_error, Whole>},
  }};
}();

// Without this, a misplaced row could run another command's operation. FreezePage and
// UnfreezePage, at 18 and 19, take the same request record, so swapping them would decode without
// complaint and do the opposite of what was asked.
static_assert(in_command_order(kHandlers), "kHandlers holds one row per Command, in the order of Command");

}  // namespace

// The command must be a named Command, as it indexes both tables unchecked. WindowsFor, with value
// 1, takes its schema name from row 1 of the command table and its handler from row 1 of
// kHandlers.
std::expected<ResponseLine, CoreError> dispatch(Command command, store::Connection& conn, const Vault& vault,
                                                std::string_view input_text) {
  const CommandInfo& cmd = info(command);
  const std::string_view schema = protocol::embedded_schema(cmd.request_type);
  // An empty schema text is treated as a request type without a schema. The name is looked up when
  // the command runs, so a misspelt request_type compiles and shows up only on the first use of
  // that command.
  if (schema.empty()) defect("embedded schema exists for " + std::string(cmd.request_type));
  auto input = validate_and_parse(input_text, schema);
  // Leaves before the handler is called, so an invalid request touches neither the database nor
  // the vault.
  if (!input) return std::unexpected(input.error());
  return kHandlers[static_cast<std::size_t>(command)].handle(conn, vault, *input);
}

}  // namespace vellicord::cli
