#pragma once
// The schema's history: one SQL text per migration version, 1..13.
//
// Each text is the batch its version executes inside its own "BEGIN
// IMMEDIATE" transaction (store.cpp runs them). Texts never change once
// shipped: a database records the versions it has applied and is upgraded by
// the texts after them, so the tables a text assumes are the ones the texts
// before it left behind. Applied in order to an empty database, the
// texts yield the current schema.
//
// Versions 6 and 11 have runners of their own that inspect the database
// first: text 6 runs only when page_manifest still has its `aliases` column;
// text 11 runs after evidence_atom's key column has been brought to the name
// `evidence_id`.

#include <string_view>

namespace vellicord::store {

// The SQL batch of migration `version`; empty for a version that does not
// exist.
std::string_view migration_sql(int version);

}  // namespace vellicord::store
