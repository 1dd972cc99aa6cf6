#pragma once
// The one place where module errors become wire errors. One mapping
// function per module; none adds details beyond the ones the wire names,
// and none changes a code chosen by a nested mapping.

#include "authority/authority.h"
#include "evidence/coverage_error.h"
#include "evidence/dirty.h"
#include "evidence/evidence.h"
#include "evidence/synthesis.h"
#include "ingest/scan.h"
#include "links/interlink_resolve.h"
#include "links/structural_execution.h"
#include "links/structural_repair.h"
#include "planning/plan.h"
#include "protocol/core_error.h"
#include "publishing/publish.h"
#include "reports/reports.h"
#include "store/write_error.h"

namespace vellicord::cli {

protocol::CoreError map_db_error(const store::DbError& error);
protocol::CoreError map_write_error(const store::WriteError& error);
protocol::CoreError map_authority_error(const authority::AuthorityError& error);
protocol::CoreError map_scan_error(const ingest::ScanError& error);
protocol::CoreError map_evidence_error(const evidence::EvidenceError& error);
protocol::CoreError map_dirty_error(const evidence::dirty::DirtyError& error);
protocol::CoreError map_plan_error(const planning::PlanError& error);
protocol::CoreError map_claim_coverage_error(const evidence::claim_coverage::ClaimCoverageError& error);
protocol::CoreError map_synthesis_error(const evidence::synthesis::SynthesisError& error);
protocol::CoreError map_interlink_error(const interlink::InterlinkError& error);
protocol::CoreError map_structural_execution_error(const structural_execution::StructuralExecutionError& error);
protocol::CoreError map_structural_repair_error(const structural_repair::StructuralRepairError& error);
protocol::CoreError map_publish_error(const publishing::publish::PublishError& error);
protocol::CoreError map_report_error(const reports::ReportError& error);

}  // namespace vellicord::cli
