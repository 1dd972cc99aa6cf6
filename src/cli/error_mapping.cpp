/*
 * Translates the error records of the storage, authority, scan, evidence, planning, linking,
 * publishing and report modules into the CoreError that goes out on the wire. The mappers choose a
 * code by the error's kind and take the text, page or nested error from the member that goes with
 * that kind. Nested errors are handed to their own mapper, so a code chosen deep down comes out
 * unchanged; the scan mapper differs, wrapping most nested failures as scan errors. The functions
 * hold no state and can be called in any order.
 */
#include "cli/error_mapping.h"

namespace vellicord::cli {

using protocol::CoreError;
using protocol::ErrorCode;
using protocol::make_error;

// Busy and locked get the fixed retry message; other database failures
// pass their own text through.
CoreError map_db_error(const store::DbError& error) { return protocol::sqlite_error(error); }

// An SQLite failure met during a write keeps its database mapping, so a lock hit while writing
// still gives the retry message. The other kinds come out as WriteError with the error's own text.
CoreError map_write_error(const store::WriteError& error) {
  if (error.kind == store::WriteError::Kind::Sqlite) return map_db_error(error.db);
  return make_error(ErrorCode::WriteError, error.text());
}

CoreError map_authority_error(const authority::AuthorityError& error) {
  using Kind = authority::AuthorityError::Kind;
  switch (error.kind) {
    // Both missing things share the NotFound code, so the message prefix is what tells a page from
    // an action.
    case Kind::PageNotFound: return make_error(ErrorCode::NotFound, "page not found: " + error.detail);
    case Kind::ActionNotFound: return make_error(ErrorCode::NotFound, "action not found: " + error.detail);
    case Kind::StaleAction: return make_error(ErrorCode::Conflict, "stale action: " + error.detail);
    case Kind::Write: return map_write_error(error.write);
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
    case Kind::Json: return protocol::db_error(error.detail);
  }
  // The switch has no default label, so a compiler that checks enum switches can report an
  // enumerator added without a case. This return answers for a value that matches none of the
  // cases.
  return protocol::db_error(error.detail);
}

CoreError map_scan_error(const ingest::ScanError& error) {
  // Only the scan's own statements report as database errors; a failure
  // inside a write-path step, database failures included, is a scan error.
  // A lock held by another process is the exception: it reaches the host
  // as the fixed busy error wherever it struck, so a host that retries on
  // it retries a scan too.
  if (error.kind == ingest::ScanError::Kind::Database) return protocol::sqlite_error(error.db);
  // Example: Kind::Write around a busy SQLite error gives the fixed busy error, while the same
  // nesting around a constraint failure falls through to ScanError. Both kinds are tested before
  // write.db is consulted, so the lock test applies just to a nested SQLite failure.
  if (error.kind == ingest::ScanError::Kind::Write && error.write.kind == store::WriteError::Kind::Sqlite &&
      error.write.db.is_busy_or_locked()) {
    return protocol::sqlite_error(error.write.db);
  }
  return make_error(ErrorCode::ScanError, error.text());
}

CoreError map_evidence_error(const evidence::EvidenceError& error) {
  using Kind = evidence::EvidenceError::Kind;
  switch (error.kind) {
    case Kind::Write: return map_write_error(error.write);
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
    case Kind::Json: return protocol::db_error(error.detail);
    case Kind::PageNotFound: return make_error(ErrorCode::NotFound, "page not found: " + error.detail);
    // sketch_missing builds the whole error from the detail, and map_plan_error calls the same
    // function, so both modules report this condition alike.
    case Kind::SketchMissing: return protocol::sketch_missing(error.detail);
  }
  return protocol::db_error(error.detail);
}

CoreError map_dirty_error(const evidence::dirty::DirtyError& error) {
  using Kind = evidence::dirty::DirtyError::Kind;
  switch (error.kind) {
    case Kind::PageNotFound: return make_error(ErrorCode::NotFound, "page not found: " + error.page_id);
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
  }
  // This mapper works from page_id and db and uses no detail text, so its fallback is the SQLite
  // mapping and not db_error.
  return protocol::sqlite_error(error.db);
}

CoreError map_plan_error(const planning::PlanError& error) {
  using Kind = planning::PlanError::Kind;
  switch (error.kind) {
    case Kind::Write: return map_write_error(error.write);
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
    case Kind::Json: return protocol::db_error(error.detail);
    case Kind::SlugExhausted: return make_error(ErrorCode::WriteError, "slug exhausted for " + error.detail);
    case Kind::SketchMissing: return protocol::sketch_missing(error.detail);
  }
  return protocol::db_error(error.detail);
}

CoreError map_claim_coverage_error(const evidence::claim_coverage::ClaimCoverageError& error) {
  using Kind = evidence::claim_coverage::ClaimCoverageError::Kind;
  switch (error.kind) {
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
    case Kind::Write: return map_write_error(error.write);
    case Kind::Json: return protocol::db_error(error.detail);
    case Kind::PageNotFound: return make_error(ErrorCode::NotFound, "page not found: " + error.detail);
  }
  return protocol::db_error(error.detail);
}

CoreError map_synthesis_error(const evidence::synthesis::SynthesisError& error) {
  using Kind = evidence::synthesis::SynthesisError::Kind;
  switch (error.kind) {
    case Kind::PageNotFound: return make_error(ErrorCode::NotFound, "page not found: " + error.detail);
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
    case Kind::Write: return map_write_error(error.write);
    case Kind::Json: return protocol::db_error(error.detail);
  }
  return protocol::db_error(error.detail);
}

CoreError map_interlink_error(const interlink::InterlinkError& error) {
  using Kind = interlink::InterlinkError::Kind;
  switch (error.kind) {
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
    // The bare detail is repeated under details.reason, so a caller need not cut the prefix off
    // the message. For the detail "x" the message is "unsafe interlink patch: x" and the reason is
    // "x".
    case Kind::UnsafePatch: {
      CoreError e = make_error(ErrorCode::Conflict, "unsafe interlink patch: " + error.detail);
      e.details["reason"] = error.detail;
      return e;
    }
    case Kind::FileSystem: return make_error(ErrorCode::WriteError, error.detail);
    case Kind::Json: return protocol::db_error(error.detail);
  }
  return protocol::db_error(error.detail);
}

CoreError map_structural_execution_error(const structural_execution::StructuralExecutionError& error) {
  using Kind = structural_execution::StructuralExecutionError::Kind;
  switch (error.kind) {
    case Kind::PageNotFound: return make_error(ErrorCode::NotFound, "page not found: " + error.detail);
    case Kind::Conflict: return make_error(ErrorCode::Conflict, error.detail);
    // Conflict and Blocked share one code. A blocked repair is the one that carries a message
    // prefix and details.reason.
    case Kind::Blocked: {
      CoreError e = make_error(ErrorCode::Conflict, "structural repair blocked: " + error.detail);
      e.details["reason"] = error.detail;
      return e;
    }
    case Kind::UnsafePagePath: return make_error(ErrorCode::WriteError, "unsafe page path: " + error.detail);
    case Kind::Interlink: return map_interlink_error(error.interlink);
    case Kind::FileSystem: return make_error(ErrorCode::WriteError, error.detail);
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
    case Kind::Json: return protocol::db_error(error.detail);
    case Kind::Write: return map_write_error(error.write);
  }
  return protocol::db_error(error.detail);
}

CoreError map_structural_repair_error(const structural_repair::StructuralRepairError& error) {
  using Kind = structural_repair::StructuralRepairError::Kind;
  switch (error.kind) {
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
    case Kind::Json: return protocol::db_error(error.detail);
    case Kind::Authority: return map_authority_error(error.authority);
    case Kind::Interlink: return map_interlink_error(error.interlink);
    // Nesting can go several levels: Execution holding Interlink holding UnsafePatch passes
    // through three mappers and comes out as Conflict with details.reason still set by the
    // innermost one.
    case Kind::Execution: return map_structural_execution_error(error.execution);
  }
  return protocol::db_error(error.detail);
}

CoreError map_publish_error(const publishing::publish::PublishError& error) {
  using Kind = publishing::publish::PublishError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return make_error(ErrorCode::NotFound, "page not found: " + error.detail);
    case Kind::Io: return make_error(ErrorCode::WriteError, error.detail);
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
    case Kind::Write: return map_write_error(error.write);
    case Kind::Json: return protocol::db_error(error.detail);
    case Kind::Conflict: return make_error(ErrorCode::Conflict, error.detail);
    // An unsafe path shares the WriteError code with Io and with non-SQLite write failures; the
    // prefix sets it apart.
    case Kind::UnsafePath: return make_error(ErrorCode::WriteError, "unsafe page path: " + error.detail);
  }
  return protocol::db_error(error.detail);
}

CoreError map_report_error(const reports::ReportError& error) {
  using Kind = reports::ReportError::Kind;
  switch (error.kind) {
    case Kind::PageNotFound: return make_error(ErrorCode::NotFound, "page not found: " + error.detail);
    // A selector that is ambiguous is reported as Conflict, so a caller can tell it from a page
    // that does not exist.
    case Kind::AmbiguousSelector: return make_error(ErrorCode::Conflict, "ambiguous page selector: " + error.detail);
    case Kind::Sqlite: return protocol::sqlite_error(error.db);
    case Kind::Authority: return map_authority_error(error.authority);
  }
  return protocol::sqlite_error(error.db);
}

}  // namespace vellicord::cli
