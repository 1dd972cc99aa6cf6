#pragma once
// Identifiers and fingerprints: BLAKE3 (unkeyed, 32-byte digest, never
// truncated) over a framed sequence of fields, written by `finish` as 64
// lowercase hexadecimal digits with no prefix.
//
// Framing. Fields are concatenated with no separator and no header:
//   text           u64 LE byte length, then the UTF-8 bytes
//   u64            8 bytes little-endian (signed values: their two's-complement bits)
//   u32            4 bytes little-endian
//   optional u64   the value as u64; absent is 0xFFFFFFFFFFFFFFFF
//   list of texts  each element as a text, with no count in front
// The length prefix makes every text self-delimiting, so ("ab","c") and
// ("a","bc") differ; a list is told apart from a shorter one only by its
// elements' own prefixes.
//
// Fields fed by each function, in order:
//   content_hash                  the bytes alone, unframed
//   page_id_hash                  text(label) u64(n)
//   window_id_hash                text(note key) text(window text) u32(occurrence)
//   window_fingerprint            text(note key) text(window text) u64(start) u64(end)
//   evidence_id_hash              text(window id) text(normalized text)
//                                 optional u64(start) optional u64(end) u64(ordinal)
//   manifest_fingerprint          entries sorted by (first, second, third), byte-wise,
//                                 duplicates kept; then text(first) text(second)
//                                 text(third) for each
//   evidence_pack_fingerprint     text(a) text(b) u64(n) list(items) as given
//   claim_coverage_fingerprint    text(tag) text(payload)
//   section_evidence_fingerprint  list(texts sorted byte-wise, duplicates kept)
//
// Decision fingerprints hash the canonical JSON text of a value as plain
// bytes (see canonical_json below).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "store/blake3.h"

namespace vellicord::store::fingerprint {

// Feeds fields to a BLAKE3 hasher in the framing above.
class FramedHasher {
 public:
  FramedHasher& text(std::string_view s);
  FramedHasher& u64(std::uint64_t v);
  FramedHasher& u32(std::uint32_t v);
  FramedHasher& optional_u64(std::optional<std::uint64_t> v);
  FramedHasher& texts(std::span<const std::string> items);
  FramedHasher& texts(std::span<const std::string_view> items);
  // Bytes with no framing of their own: the pieces of a text whose length
  // was fed before them with u64, for texts too large to hold whole.
  FramedHasher& bytes(std::string_view piece);

  const Blake3& hasher() const { return hasher_; }

 private:
  Blake3 hasher_;
};

// The digest of everything fed so far, as 64 lowercase hex digits.
std::string finish(const FramedHasher& hasher);

std::string content_hash(std::string_view bytes);
std::string page_id_hash(std::string_view label, std::uint64_t n);
std::string window_id_hash(std::string_view note_key, std::string_view window_text,
                           std::uint32_t occurrence);
std::string window_fingerprint(std::string_view note_key, std::string_view window_text,
                               std::uint64_t start, std::uint64_t end);
std::string evidence_id_hash(std::string_view window_id, std::string_view normalized_text,
                             std::optional<std::uint64_t> start, std::optional<std::uint64_t> end,
                             std::uint64_t ordinal);

using ManifestEntry = std::tuple<std::string, std::string, std::string>;
// Independent of the order of `entries`; an empty list hashes empty input.
std::string manifest_fingerprint(std::span<const ManifestEntry> entries);

std::string evidence_pack_fingerprint(std::string_view a, std::string_view b, std::uint64_t n,
                                      std::span<const std::string> items);
std::string claim_coverage_fingerprint(std::string_view tag, std::string_view payload);
// Independent of the order of `texts`; an empty list hashes empty input.
std::string section_evidence_fingerprint(std::span<const std::string> texts);

// Canonical JSON: the one text a JSON value is hashed as.
//   - compact: no white space anywhere;
//   - object members in ascending byte order of their keys (unsigned bytes,
//     a proper prefix first), at every depth, whatever the input's order;
//   - strings: '"' and '\\' escaped with a backslash; the control characters
//     below 0x20 as \b \t \n \f \r or else \u00XX (lowercase hex); every other
//     character, non-ASCII included, written as its UTF-8 bytes;
//   - integers (signed or unsigned) in decimal with no sign for non-negative
//     values; other finite numbers in the shortest form that reads back to
//     the same double (as nlohmann::json writes them, e.g. 0.5, 1.0, 1e+100);
//   - true, false, null as themselves.
// Not representable, and so an error value: strings or keys that aren't
// valid UTF-8 (overlong forms and surrogates included), NaN and infinities,
// and binary values.
struct CanonicalJsonError {
  std::string message;
  const std::string& text() const { return message; }
};

std::expected<std::string, CanonicalJsonError> canonical_json(const nlohmann::json& value);
std::expected<std::string, CanonicalJsonError> canonical_json(const nlohmann::ordered_json& value);

// A decision fingerprint: the digest of the value's canonical JSON text,
// hashed as plain bytes.
std::expected<std::string, CanonicalJsonError> decision_fingerprint(const nlohmann::json& value);
std::expected<std::string, CanonicalJsonError> decision_fingerprint(
    const nlohmann::ordered_json& value);

}  // namespace vellicord::store::fingerprint
