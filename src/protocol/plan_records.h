#pragma once
// Wire records of the `plan` command. to_json writes keys in the order the
// fields are declared; the PlanResponse lists come out in the orders noted
// beside them, which planning guarantees.
//
// PlanRequest is decoded by from_json with the strict readers of
// protocol/request_fields.h (nlohmann::json::exception on a value the
// record can't hold).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/identity_records.h"
#include "text/json_text.h"

namespace vellicord::protocol {

struct PlanRequest {
  std::vector<std::string> changed_note_ids;
  std::string model_id;
  std::string prompt_version;
  std::string schema_version;

  bool operator==(const PlanRequest&) const = default;
};

// A page created by this plan.
struct PageEntry {
  std::string page_id;
  std::string title;
  std::string page_class;

  bool operator==(const PageEntry&) const = default;
};

// A page re-titled by this plan.
struct RenameEntry {
  std::string page_id;
  std::string old_title;
  std::string new_title;

  bool operator==(const RenameEntry&) const = default;
};

// A label identity resolution did not admit, and the page of the identity
// that won, when one owns it.
struct NotAdmittedTentativeLabel {
  std::string title;
  std::string normalized_label;
  TentativeLabelNotAdmittedReason reason = TentativeLabelNotAdmittedReason::WeakSupport;
  std::uint64_t support_window_count = 0;
  std::uint64_t support_note_count = 0;
  double confidence = 0.0;
  std::optional<std::string> admitted_page_id;  // null when absent
  std::optional<std::string> admitted_title;    // null when absent

  bool operator==(const NotAdmittedTentativeLabel&) const = default;
};

struct PageOwnershipSummary {
  std::string page_id;
  std::vector<std::string> owned_labels;
  std::vector<std::string> excluded_labels;
  std::vector<std::string> allowed_overlap_notes;
  std::vector<std::string> boundary_notes;

  bool operator==(const PageOwnershipSummary&) const = default;
};

struct PlanResponse {
  std::vector<PageEntry> created;         // ascending normalised label
  std::vector<RenameEntry> renamed;       // ascending page_id
  std::vector<std::string> unchanged;     // ascending
  std::vector<NotAdmittedTentativeLabel> not_admitted_tentative_labels;  // ascending normalized_label, stable
  std::vector<IdentityDiagnosticDecision> identity_diagnostics;  // ascending cluster_id; wire form
  std::vector<PageOwnershipSummary> page_ownership;                       // ascending page_id

  bool operator==(const PlanResponse&) const = default;
};

nlohmann::ordered_json to_json(const PlanRequest& request);
nlohmann::ordered_json to_json(const PageEntry& entry);
nlohmann::ordered_json to_json(const RenameEntry& entry);
nlohmann::ordered_json to_json(const NotAdmittedTentativeLabel& entry);
nlohmann::ordered_json to_json(const PageOwnershipSummary& summary);
// identity_diagnostics in the IdentityDiagnostic wire form
// (protocol/identity_records.h).
nlohmann::ordered_json to_json(const PlanResponse& response);

// The form embedded in streamed responses, byte for byte the dump of
// to_json; false when a text is not valid UTF-8.
bool write_json(text::JsonWriter& w, const PageOwnershipSummary& summary);

void from_json(const nlohmann::json& j, PlanRequest& request);

}  // namespace vellicord::protocol
