/*
 * Turns identifying fields, lists and JSON values into BLAKE3 hex digests by two routes. On the
 * framed route a temporary hasher is chained through its fields, the call order being the byte
 * order hashed, and finish reads out the digest. On the JSON route a recursive writer builds one
 * canonical text in a shared string, and the text is hashed after it was written whole; an error
 * at any depth comes back in place of a digest. Changing a field's order, width or sorting changes
 * the resulting digests, so stored ones would no longer match.
 */
#include "store/fingerprint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/json_text.h"

namespace vellicord::store::fingerprint {

// Shifting, rather than copying the integer's memory, gives the same bytes on hosts of either byte
// order: 258 becomes 02 01 and six zero bytes.
FramedHasher& FramedHasher::u64(std::uint64_t v) {
  std::array<std::uint8_t, 8> le;
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
  hasher_.update(le);
  return *this;
}

FramedHasher& FramedHasher::u32(std::uint32_t v) {
  std::array<std::uint8_t, 4> le;
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
  hasher_.update(le);
  return *this;
}

// The pieces must add up to the length fed before them: u64(4), bytes("ab"), bytes("cd") gives the
// same digest as text("abcd").
FramedHasher& FramedHasher::bytes(std::string_view piece) {
  hasher_.update(piece);
  return *this;
}

// The length counts bytes, not characters, so a lone "é" in its two-byte UTF-8 form is framed with
// length 2.
FramedHasher& FramedHasher::text(std::string_view s) {
  u64(s.size());
  hasher_.update(s);
  return *this;
}

// Absent still takes eight bytes, so later fields keep their place, and it differs from a present
// 0. A present value must stay below the 64-bit maximum to be distinct from absent.
FramedHasher& FramedHasher::optional_u64(std::optional<std::uint64_t> v) {
  return u64(v.value_or(0xFFFFFFFFFFFFFFFFull));
}

// With no count fed, a text fed after the list would read as one more element; the callers below
// therefore feed the list last.
FramedHasher& FramedHasher::texts(std::span<const std::string> items) {
  for (const auto& item : items) text(item);
  return *this;
}

FramedHasher& FramedHasher::texts(std::span<const std::string_view> items) {
  for (const auto item : items) text(item);
  return *this;
}

std::string finish(const FramedHasher& hasher) { return digest_hex(hasher.hasher().finalize()); }

std::string content_hash(std::string_view bytes) { return blake3_hex(bytes); }

std::string page_id_hash(std::string_view label, std::uint64_t n) {
  return finish(FramedHasher().text(label).u64(n));
}

// The position is not part of this hash, so the id survives a window moving within its note,
// whereas window_fingerprint changes with start or end. The occurrence separates windows of equal
// text under one note key.
std::string window_id_hash(std::string_view note_key, std::string_view window_text,
                           std::uint32_t occurrence) {
  return finish(FramedHasher().text(note_key).text(window_text).u32(occurrence));
}

std::string window_fingerprint(std::string_view note_key, std::string_view window_text,
                               std::uint64_t start, std::uint64_t end) {
  return finish(FramedHasher().text(note_key).text(window_text).u64(start).u64(end));
}

std::string evidence_id_hash(std::string_view window_id, std::string_view normalized_text,
                             std::optional<std::uint64_t> start, std::optional<std::uint64_t> end,
                             std::uint64_t ordinal) {
  return finish(FramedHasher()
                    .text(window_id)
                    .text(normalized_text)
                    .optional_u64(start)
                    .optional_u64(end)
                    .u64(ordinal));
}

std::string manifest_fingerprint(std::span<const ManifestEntry> entries) {
  // std::string orders by unsigned bytes, a proper prefix first, and the
  // tuple compares its members in turn.
  std::vector<const ManifestEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const ManifestEntry* a, const ManifestEntry* b) { return *a < *b; });
  FramedHasher h;
  for (const auto* entry : sorted) {
    h.text(std::get<0>(*entry)).text(std::get<1>(*entry)).text(std::get<2>(*entry));
  }
  return finish(h);
}

std::string evidence_pack_fingerprint(std::string_view a, std::string_view b, std::uint64_t n,
                                      std::span<const std::string> items) {
  return finish(FramedHasher().text(a).text(b).u64(n).texts(items));
}

std::string claim_coverage_fingerprint(std::string_view tag, std::string_view payload) {
  return finish(FramedHasher().text(tag).text(payload));
}

std::string section_evidence_fingerprint(std::span<const std::string> texts) {
  // The views point into the caller's strings, so just the views are reordered.
  std::vector<std::string_view> sorted(texts.begin(), texts.end());
  std::sort(sorted.begin(), sorted.end());
  return finish(FramedHasher().texts(sorted));
}

namespace {

std::expected<void, CanonicalJsonError> write_string(std::string_view s, std::string& out) {
  if (!text::append_json_string(out, s)) return std::unexpected(CanonicalJsonError{"string is not valid UTF-8"});
  return {};
}

// Recurses once per nesting level, appending to out. For example {"b":1,"a":[true,null]} becomes
// {"a":[true,null],"b":1}. After a failure out may hold a partial text, which canonical_text
// discards.
template <class Json>
std::expected<void, CanonicalJsonError> write_value(const Json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // Sorted here rather than trusting the container, so insertion-ordered
      // values come out the same as map-ordered ones.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        members.emplace_back(&it.key(), &it.value());
      }
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (auto r = write_string(*members[i].first, out); !r) return r;
        out.push_back(':');
        if (auto r = write_value(*members[i].second, out); !r) return r;
      }
      out.push_back('}');
      return {};
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = write_value(element, out); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case nlohmann::json::value_t::string:
      return write_string(value.template get_ref<const std::string&>(), out);
    case nlohmann::json::value_t::number_float:
      // dump() writes a non-finite number as null, so without this test NaN would hash the same as
      // a real null.
      if (!std::isfinite(value.template get<double>())) {
        return std::unexpected(CanonicalJsonError{"number is not finite"});
      }
      // A float keeps its fraction mark: 1.0 is written "1.0" and the integer 1 as "1", so the two
      // hash differently.
      out += value.dump();
      return {};
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::null:
      out += value.dump();
      return {};
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      // Leaves the switch for the error return below it.
      break;
  }
  return std::unexpected(CanonicalJsonError{"value has no JSON text"});
}

template <class Json>
std::expected<std::string, CanonicalJsonError> canonical_text(const Json& value) {
  std::string out;
  if (auto r = write_value(value, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

std::expected<std::string, CanonicalJsonError> canonical_json(const nlohmann::json& value) {
  return canonical_text(value);
}

std::expected<std::string, CanonicalJsonError> canonical_json(const nlohmann::ordered_json& value) {
  return canonical_text(value);
}

// No length is fed before the text, so the digest equals content_hash of the canonical text.
std::expected<std::string, CanonicalJsonError> decision_fingerprint(const nlohmann::json& value) {
  auto text = canonical_json(value);
  if (!text) return std::unexpected(text.error());
  return blake3_hex(*text);
}

std::expected<std::string, CanonicalJsonError> decision_fingerprint(
    const nlohmann::ordered_json& value) {
  auto text = canonical_json(value);
  if (!text) return std::unexpected(text.error());
  return blake3_hex(*text);
}

}  // namespace vellicord::store::fingerprint
