/*
 * Checks JSON instances against a JSON Schema in two phases. Compiling walks the schema document
 * once, turning each subschema into a node with a list of checks. It then fills in the $ref
 * targets and refuses reference loops that would not advance through the instance; the first
 * problem found is returned as one message. Validating starts at node 0 and follows node indices,
 * with a path of the current location kept for messages, and returns one string per failure, so an
 * empty list means the instance is valid. Both phases share the helpers that render values for
 * messages and that define numeric value, type and equality.
 */
#include "protocol/json_schema.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace vellicord::protocol {
namespace {

// A compiled schema is a flat vector of nodes; node 0 is the root. Every
// subschema (under properties, items, anyOf, oneOf, $defs) is one node, and
// every reference between nodes is an index, so $ref cycles need no
// ownership cycles.

// Constants from the schema (enum, const, minimum, maximum) keep their
// document order, so messages show them as the schema wrote them.
using Value = nlohmann::ordered_json;
using ValueType = nlohmann::json::value_t;

// Applies to each value or path token shown, not to the whole message. With the "..." marker added
// by cap, a shown piece can reach 103 bytes.
constexpr std::size_t kShownBytes = 100;
// Bounds the recursion of Compiler::compile, where the root has depth 0. The error text there
// spells out 256, so the two must change together.
constexpr int kMaxSchemaNesting = 256;
// Bounds the recursion of Evaluator::eval, which counts schema evaluations rather than instance
// levels. The message there spells out 512 and must change with it.
constexpr int kMaxEvaluationDepth = 512;
constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

// Numbers are compared as long double, which holds every int64, uint64 and
// double exactly, so 2^63 + 1 and 9223372036854775808.0 compare correctly.
static_assert(std::numeric_limits<long double>::digits >= 64);

// One bit per type name, so a list of allowed types fits in one mask and a type test is a single
// AND. An integral number carries both kNumber and kInteger, see type_bits.
enum TypeBit : unsigned {
  kNull = 1u << 0,
  kBoolean = 1u << 1,
  kObject = 1u << 2,
  kArray = 1u << 3,
  kNumber = 1u << 4,
  kString = 1u << 5,
  kInteger = 1u << 6,
};

struct TypeName {
  std::string_view name;
  unsigned bit;
};
constexpr TypeName kTypeNames[] = {
    {"null", kNull},     {"boolean", kBoolean}, {"object", kObject},   {"array", kArray},
    {"number", kNumber}, {"string", kString},   {"integer", kInteger},
};

// `mask` decides the verdict and `expected` is only message text. Both are built together in
// compile_type so that validation has no names to look up.
struct TypeCheck {
  unsigned mask = 0;
  std::string expected;  // "\"string\"" or "\"string\" or \"null\""
};
// Pairs each property name with the index of its schema node. The name is the raw key, not the
// pointer-escaped one, because it is looked up in the instance.
struct PropertiesCheck {
  std::vector<std::pair<std::string, std::size_t>> schemas;  // in schema order
};
struct RequiredCheck {
  std::vector<std::string> names;
};
struct EnumCheck {
  Value values;
};
struct ConstCheck {
  Value value;
};
struct MinimumCheck {
  Value limit;
};
struct MaximumCheck {
  Value limit;
};
struct ItemsCheck {
  std::size_t schema = 0;
};
// `schema` stays 0 until resolve_refs fills it in. As 0 is also the root's index, an unresolved
// entry can't be told from a reference to the root, so nothing may read it before that step.
struct RefCheck {
  std::size_t schema = 0;
};
struct AnyOfCheck {
  std::vector<std::size_t> schemas;
};
struct OneOfCheck {
  std::vector<std::size_t> schemas;
};

using Check = std::variant<TypeCheck, PropertiesCheck, RequiredCheck, EnumCheck, ConstCheck,
                           MinimumCheck, MaximumCheck, ItemsCheck, RefCheck, AnyOfCheck, OneOfCheck>;

// A node has either `constant` or `checks`: compile returns early for a boolean schema, leaving
// `checks` empty. An object schema without constraining keywords has neither and accepts any
// instance.
struct Node {
  std::optional<bool> constant;  // set for the boolean schemas true and false
  std::vector<Check> checks;     // in the schema object's keyword order
  std::string pointer;           // JSON pointer of this schema in the document
};

// ---------------------------------------------------------------------------
// Message text. Everything that reaches a message passes through
// append_escaped, which guarantees valid UTF-8 and no line break.

// Length of the well-formed UTF-8 sequence at text[i] (code point in `cp`),
// or 0 when the bytes there are not one.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  // The lead byte fixes the length, the payload bits and the smallest code point that needs that
  // length. For E2 80 A8 the length is 3 and cp starts as 2; the two continuation bytes make it
  // 0x80 and then 0x2028.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0u) == 0xC0u) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0u) == 0xE0u) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8u) == 0xF0u) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and this test keeps the loop
  // below from reading past the view.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Rejects overlong forms, values beyond Unicode and surrogates. C0 80, for example, decodes to
  // 0, which is below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_code_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xFu];
}

// Appends `text` with control characters and line separators escaped and
// invalid UTF-8 replaced by U+FFFD; `quoted` also escapes '"' and '\' as a
// JSON string would. Stops once `out` is longer than `limit`.
void append_escaped(std::string& out, std::string_view text, bool quoted, std::size_t limit) {
  std::size_t i = 0;
  while (i < text.size() && out.size() <= limit) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    // Skips a single byte, not the length the lead byte promised, so that a valid character right
    // after a broken one is still decoded. Each undecodable byte gives its own U+FFFD.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      append_code_escape(out, cp);
    } else if (quoted && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
}

// Cuts `text` to kShownBytes on a character boundary, marking the cut.
std::string cap(std::string text) {
  if (text.size() <= kShownBytes) return text;
  // text[cut] is the first byte dropped. While it is a continuation byte the cut would split a
  // character, so it moves back to the lead byte. A three-byte character starting at byte 99 moves
  // the cut from 100 to 99 and is dropped whole.
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

// Compact JSON of `value`, written only as far as the cap needs: a huge or
// deeply nested instance costs no more than its first hundred bytes, and
// the recursion is bounded by the cap, not by the instance's depth.
template <class J>
void append_value(std::string& out, const J& value, std::size_t limit) {
  // The comparison is `>` and not `>=` on purpose: writing stops only once the text is longer than
  // the limit, so cap sees an oversized string and marks the cut. Stopping at exactly 100 bytes
  // would show a truncated value as if it were complete.
  if (out.size() > limit) return;
  switch (value.type()) {
    case ValueType::string:
      out += '"';
      append_escaped(out, value.template get_ref<const std::string&>(), true, limit);
      out += '"';
      return;
    case ValueType::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        // Returning without the closing bracket is harmless because the text is already over the
        // limit, and cap cuts it before that point. Every nested level has written at least its
        // opening bracket, which is what bounds the recursion.
        if (out.size() > limit) return;
        if (!first) out += ',';
        first = false;
        append_value(out, element, limit);
      }
      out += ']';
      return;
    }
    case ValueType::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (out.size() > limit) return;
        if (!first) out += ',';
        first = false;
        out += '"';
        append_escaped(out, it.key(), true, limit);
        out += "\":";
        append_value(out, it.value(), limit);
      }
      out += '}';
      return;
    }
    default:
      // Handles the remaining types, such as numbers, booleans and null, through the library's
      // compact dump.
      out += value.dump(-1, ' ', false, J::error_handler_t::replace);
      return;
  }
}

template <class J>
std::string show(const J& value) {
  std::string out;
  append_value(out, value, kShownBytes);
  return cap(std::move(out));
}

// Same form as show for text that isn't held in a JSON value. If the text was stopped by the
// limit, the closing quote lands beyond byte 100 and is cut off again.
std::string show_string(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true, kShownBytes);
  out += '"';
  return cap(std::move(out));
}

// One reference token of a JSON pointer: '~' as "~0", '/' as "~1".
std::string pointer_token(std::string_view key) {
  // Escaping '~' as well as '/' keeps the result unambiguous: the key "a/b~c" becomes "a~1b~0c",
  // and a key that really contains "~1" becomes "~01".
  std::string token;
  token.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

// A pointer as messages show it: "(root)" for the empty pointer, line-safe.
std::string where(std::string_view pointer) {
  if (pointer.empty()) return "(root)";
  std::string out;
  // There is no length limit here, so compile errors show the full schema pointer. Instance paths
  // arrive with each token already capped by eval_child. With `quoted` false, backslashes from
  // earlier escaping stay as they are, and a second pass changes nothing.
  append_escaped(out, pointer, false, std::numeric_limits<std::size_t>::max());
  return out;
}

// Builds the "pointer: text" form of an error. `what` is appended as given, so document text must
// go through show, show_string or where before it gets here.
std::string failure(std::string_view pointer, std::string_view what) {
  return where(pointer) + ": " + std::string(what);
}

// ---------------------------------------------------------------------------
// JSON semantics shared by compile and validate.

template <class J>
long double number_value(const J& v) {
  // Unsigned must be tested first, because is_number_integer is also true for unsigned values.
  // Reading 2^63 as int64 would give a negative number.
  if (v.is_number_unsigned()) return static_cast<long double>(v.template get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.template get<std::int64_t>());
  return static_cast<long double>(v.template get<double>());
}

template <class J>
unsigned type_bits(const J& v) {
  switch (v.type()) {
    case ValueType::null: return kNull;
    case ValueType::boolean: return kBoolean;
    case ValueType::object: return kObject;
    case ValueType::array: return kArray;
    case ValueType::string: return kString;
    case ValueType::number_integer:
    case ValueType::number_unsigned: return kNumber | kInteger;
    case ValueType::number_float: {
      // A float with no fractional part counts as an integer: 3.0 yields kNumber | kInteger, 3.5
      // only kNumber. The isfinite test is needed because trunc(infinity) equals infinity.
      const double d = v.template get<double>();
      return kNumber | (std::isfinite(d) && std::trunc(d) == d ? kInteger : 0u);
    }
    // No bits means that no type list can match.
    default: return 0;
  }
}

// JSON equality: numbers by value, objects as unordered sets of members.
template <class A, class B>
bool json_equal(const A& a, const B& b) {
  // Numbers are compared before the type test because 1 and 1.0 have different value types yet are
  // equal. The two template parameters let an ordered_json constant be compared with an instance
  // of either JSON type.
  if (a.is_number() && b.is_number()) return number_value(a) == number_value(b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ValueType::null: return true;
    case ValueType::boolean: return a.template get<bool>() == b.template get<bool>();
    case ValueType::string:
      return a.template get_ref<const std::string&>() == b.template get_ref<const std::string&>();
    case ValueType::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case ValueType::object: {
      // With equal sizes and unique keys, finding each member of `a` in `b` is enough; no second
      // pass from `b` to `a` is needed. Member order plays no part.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto found = b.find(it.key());
        if (found == b.end() || !json_equal(it.value(), *found)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Compilation.

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" is rejected since 0 + 2 >= 2, while "%41" passes
    // and yields 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own increment steps over the last of the three characters.
    i += 2;
  }
  return out;
}

template <class J>
class Compiler {
 public:
  // The order matters. A $ref may point forward, so targets are looked up only after the whole
  // tree is compiled, and the cycle search needs the resolved indices. The node list is moved out
  // at the end, so a Compiler serves for one run.
  std::expected<std::vector<Node>, std::string> run(const J& root) {
    if (auto top = compile(root, "", "", 0); !top) return std::unexpected(std::move(top.error()));
    if (auto resolved = resolve_refs(); !resolved) return std::unexpected(std::move(resolved.error()));
    if (auto acyclic = reject_stationary_cycles(); !acyclic) {
      return std::unexpected(std::move(acyclic.error()));
    }
    return std::move(nodes_);
  }

 private:
  using Index = std::expected<std::size_t, std::string>;
  using Done = std::expected<void, std::string>;

  // A $ref waiting for its target. The check is addressed by two indices, not a pointer, because
  // `nodes_` reallocates as it grows and the node's checks are still being assembled when this is
  // recorded.
  struct PendingRef {
    std::size_t node;
    std::size_t check;
    std::string target;  // absolute JSON pointer in the document
    std::string at;      // pointer of the $ref keyword
    std::string text;    // the $ref value as written
  };

  // Compiles the schema at `pointer`. `resource` is the pointer of the
  // nearest enclosing schema with an $id (or the root): "#..." references
  // are resolved against it.
  Index compile(const J& schema, const std::string& pointer, const std::string& resource,
                int depth) {
    if (depth > kMaxSchemaNesting) {
      return std::unexpected(failure(pointer, "schemas nest deeper than 256 levels"));
    }
    // The slot is claimed before any child is compiled, which gives the root index 0. The node
    // itself is built in a local and stored at the end, since recursive calls append to `nodes_`
    // and would invalidate a reference into it.
    const std::size_t id = nodes_.size();
    nodes_.emplace_back();
    // Only places where a schema may stand are registered. A reference to "#/properties" itself
    // therefore finds nothing and is refused in resolve_refs.
    by_pointer_.emplace(pointer, id);
    Node node;
    node.pointer = pointer;
    if (schema.is_boolean()) {
      node.constant = schema.template get<bool>();
      nodes_[id] = std::move(node);
      return id;
    }
    if (!schema.is_object()) {
      return std::unexpected(failure(pointer, "a schema must be an object or a boolean"));
    }
    // A schema with an $id becomes the base for its own $ref and those below it. With an $id at
    // "/$defs/a", the reference "#/$defs/b" means "/$defs/a/$defs/b". Only the presence of $id
    // matters here; its text is not used for lookup.
    const std::string& base = (!pointer.empty() && schema.contains("$id")) ? pointer : resource;

    // Iteration order becomes check order and so message order. An ordered_json schema keeps the
    // order as written, while nlohmann::json iterates its keys sorted.
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      const std::string& key = it.key();
      const J& value = it.value();
      const std::string at = pointer + "/" + pointer_token(key);
      auto fail = [&](std::string_view what) { return std::unexpected(failure(at, what)); };

      if (key == "type") {
        auto check = compile_type(value, at);
        if (!check) return std::unexpected(std::move(check.error()));
        node.checks.emplace_back(std::move(*check));
      } else if (key == "properties") {
        if (!value.is_object()) return fail("\"properties\" must be an object");
        PropertiesCheck check;
        for (auto p = value.begin(); p != value.end(); ++p) {
          auto child = compile(p.value(), at + "/" + pointer_token(p.key()), base, depth + 1);
          if (!child) return std::unexpected(std::move(child.error()));
          check.schemas.emplace_back(p.key(), *child);
        }
        node.checks.emplace_back(std::move(check));
      } else if (key == "required") {
        if (!value.is_array()) return fail("\"required\" must be an array of strings");
        RequiredCheck check;
        for (const auto& name : value) {
          if (!name.is_string()) return fail("\"required\" must be an array of strings");
          const auto& text = name.template get_ref<const std::string&>();
          for (const auto& seen : check.names) {
            if (seen == text) return fail(show_string(text) + " is listed twice");
          }
          check.names.push_back(text);
        }
        node.checks.emplace_back(std::move(check));
      } else if (key == "enum") {
        if (!value.is_array()) return fail("\"enum\" must be an array");
        // Value(value) copies the constant into ordered_json whichever JSON type the schema came
        // in, so the compiled nodes don't depend on the schema object staying alive.
        node.checks.emplace_back(EnumCheck{Value(value)});
      } else if (key == "const") {
        node.checks.emplace_back(ConstCheck{Value(value)});
      } else if (key == "minimum" || key == "maximum") {
        if (!value.is_number()) return fail(show_string(key) + " must be a number");
        if (key == "minimum") {
          node.checks.emplace_back(MinimumCheck{Value(value)});
        } else {
          node.checks.emplace_back(MaximumCheck{Value(value)});
        }
      } else if (key == "items") {
        if (value.is_array()) return fail("the array form of \"items\" is not supported");
        auto child = compile(value, at, base, depth + 1);
        if (!child) return std::unexpected(std::move(child.error()));
        node.checks.emplace_back(ItemsCheck{*child});
      } else if (key == "$ref") {
        if (!value.is_string()) return fail("\"$ref\" must be a string");
        const auto& text = value.template get_ref<const std::string&>();
        auto target = ref_target(text, base, at);
        if (!target) return std::unexpected(std::move(target.error()));
        // Must come before the emplace_back below: the current size of `checks` is the index the
        // placeholder RefCheck is about to take.
        refs_.push_back(PendingRef{id, node.checks.size(), std::move(*target), at, text});
        node.checks.emplace_back(RefCheck{});
      } else if (key == "anyOf" || key == "oneOf") {
        if (!value.is_array() || value.empty()) {
          return fail(show_string(key) + " must be a non-empty array of schemas");
        }
        std::vector<std::size_t> children;
        for (std::size_t i = 0; i < value.size(); ++i) {
          auto child = compile(value[i], at + "/" + std::to_string(i), base, depth + 1);
          if (!child) return std::unexpected(std::move(child.error()));
          children.push_back(*child);
        }
        if (key == "anyOf") {
          node.checks.emplace_back(AnyOfCheck{std::move(children)});
        } else {
          node.checks.emplace_back(OneOfCheck{std::move(children)});
        }
      } else if (key == "$defs") {
        if (!value.is_object()) return fail("\"$defs\" must be an object");
        // Definitions are compiled so that references can find them and errors in unused ones
        // surface. No check is added, so a definition affects an instance only when something
        // refers to it.
        for (auto d = value.begin(); d != value.end(); ++d) {
          auto child = compile(d.value(), at + "/" + pointer_token(d.key()), base, depth + 1);
          if (!child) return std::unexpected(std::move(child.error()));
        }
      } else if (key == "$schema") {
        const bool ours =
            value.is_string() && (value.template get_ref<const std::string&>() == kDialect ||
                                  value.template get_ref<const std::string&>() ==
                                      std::string(kDialect) + "#");
        if (!ours) return fail(show(value) + " is not the draft 2020-12 meta-schema");
      } else if (key == "$id") {
        if (!value.is_string()) return fail("\"$id\" must be a string");
        const auto& text = value.template get_ref<const std::string&>();
        const auto hash = text.find('#');
        // An empty fragment is allowed: "a#" has its '#' at 1 and size 2, so it passes, while
        // "a#b" is refused.
        if (hash != std::string::npos && hash + 1 != text.size()) {
          return fail(show_string(text) + " carries a fragment, which an $id must not");
        }
      } else if (key == "title" || key == "description" || key == "format") {
        // These are annotations and add no check; in particular, "format" is not tested against
        // instances.
        if (!value.is_string()) return fail(show_string(key) + " must be a string");
      } else if (key == "default") {
        // An annotation; any value.
      } else {
        // Refusing an unknown keyword, instead of skipping it, keeps a schema from compiling with
        // a constraint that validation would silently not apply.
        return fail("unsupported keyword " + show_string(key));
      }
    }
    nodes_[id] = std::move(node);
    return id;
  }

  std::expected<TypeCheck, std::string> compile_type(const J& value, const std::string& at) {
    auto fail = [&](std::string_view what) { return std::unexpected(failure(at, what)); };
    // Holds pointers into the schema so that a single name and an array of names go through the
    // same loop without copies. For ["string", "null"] the mask becomes 32 | 1 = 33 and `expected`
    // reads "string" or "null", quotes included.
    std::vector<const J*> names;
    if (value.is_string()) {
      names.push_back(&value);
    } else if (value.is_array() && !value.empty()) {
      for (const auto& name : value) names.push_back(&name);
    } else {
      return fail("\"type\" must be a type name or a non-empty array of type names");
    }
    TypeCheck check;
    for (const J* name : names) {
      unsigned bit = 0;
      if (name->is_string()) {
        for (const auto& known : kTypeNames) {
          if (name->template get_ref<const std::string&>() == known.name) bit = known.bit;
        }
      }
      if (bit == 0) return fail(show(*name) + " is not a type name");
      // Compares bits, so "number" together with "integer" is accepted: they are distinct bits
      // although one type covers the other.
      if ((check.mask & bit) != 0) return fail(show(*name) + " is listed twice");
      check.mask |= bit;
      if (!check.expected.empty()) check.expected += " or ";
      check.expected += show(*name);
    }
    return check;
  }

  // The absolute pointer a "#..." reference names, relative to `base`.
  std::expected<std::string, std::string> ref_target(const std::string& text,
                                                     const std::string& base,
                                                     const std::string& at) {
    if (text.empty() || text[0] != '#') {
      return std::unexpected(
          failure(at, show_string(text) + " is not a reference within this document"));
    }
    // Only the percent encoding is undone. "~0" and "~1" stay, because the keys of `by_pointer_`
    // are built with pointer_token and carry the same escapes. A bare "#" gives an empty fragment
    // and so names the base schema itself.
    auto fragment = percent_decode(std::string_view(text).substr(1));
    if (!fragment || (!fragment->empty() && (*fragment)[0] != '/')) {
      return std::unexpected(failure(at, show_string(text) + " is not a JSON pointer fragment"));
    }
    return base + *fragment;
  }

  Done resolve_refs() {
    for (const auto& ref : refs_) {
      auto found = by_pointer_.find(ref.target);
      if (found == by_pointer_.end()) {
        return std::unexpected(
            failure(ref.at, show_string(ref.text) + " does not point at a schema in this document"));
      }
      // std::get throws if the recorded position holds another kind of check, so the indices in
      // PendingRef must match the order in which compile appended.
      std::get<RefCheck>(nodes_[ref.node].checks[ref.check]).schema = found->second;
    }
    return {};
  }

  // $ref, anyOf and oneOf evaluate their targets at the same instance
  // location; a cycle made only of them would recurse forever on any
  // instance that reaches it, so such a schema does not compile.
  Done reject_stationary_cycles() const {
    // Builds a graph of the edges that stay at the same location and searches it depth first.
    // Edges from properties and items are left out because they move to a child. A root of
    // {"$ref": "#"} has the edge 0 -> 0 and is refused; {"properties": {"next": {"$ref": "#"}}}
    // has only 1 -> 0 and compiles.
    const std::size_t n = nodes_.size();
    std::vector<std::vector<std::size_t>> edges(n);
    for (std::size_t v = 0; v < n; ++v) {
      for (const auto& check : nodes_[v].checks) {
        if (const auto* ref = std::get_if<RefCheck>(&check)) edges[v].push_back(ref->schema);
        if (const auto* any = std::get_if<AnyOfCheck>(&check)) {
          edges[v].insert(edges[v].end(), any->schemas.begin(), any->schemas.end());
        }
        if (const auto* one = std::get_if<OneOfCheck>(&check)) {
          edges[v].insert(edges[v].end(), one->schemas.begin(), one->schemas.end());
        }
      }
    }
    // An edge to a kOnPath node closes a cycle. An edge to a kDone node is merely a shared target
    // that was already explored, so it is skipped.
    enum : unsigned char { kUnseen, kOnPath, kDone };
    std::vector<unsigned char> state(n, kUnseen);
    // An explicit stack replaces recursion, so a long chain of references doesn't consume the call
    // stack.
    std::vector<std::pair<std::size_t, std::size_t>> path;  // node, next edge
    for (std::size_t start = 0; start < n; ++start) {
      if (state[start] != kUnseen) continue;
      state[start] = kOnPath;
      path.emplace_back(start, 0);
      while (!path.empty()) {
        const std::size_t v = path.back().first;
        const std::size_t next = path.back().second;
        if (next == edges[v].size()) {
          state[v] = kDone;
          path.pop_back();
          continue;
        }
        // Advanced before anything is pushed, because emplace_back may reallocate `path` and
        // because the node must resume at its following edge once the child is done.
        ++path.back().second;
        const std::size_t w = edges[v][next];
        if (state[w] == kOnPath) {
          return std::unexpected(failure(
              nodes_[w].pointer, "a $ref cycle through this schema never moves into the instance"));
        }
        if (state[w] == kUnseen) {
          state[w] = kOnPath;
          path.emplace_back(w, 0);
        }
      }
    }
    return {};
  }

  // Grows during compile, where a node's index is its position; entries are never reordered, as
  // checks refer to them by index.
  std::vector<Node> nodes_;
  // Maps the escaped pointer of each compiled schema to its node index.
  std::map<std::string, std::size_t> by_pointer_;
  std::vector<PendingRef> refs_;
};

// Turns exceptions from the library or from allocation into the same error form as a rejected
// schema, so callers have one failure path.
template <class J>
std::expected<std::vector<Node>, std::string> compile_nodes(const J& schema) {
  try {
    return Compiler<J>().run(schema);
  } catch (const std::exception& e) {
    return std::unexpected(failure("", std::string("schema could not be compiled: ") + e.what()));
  }
}

// ---------------------------------------------------------------------------
// Validation.

template <class J>
class Evaluator {
 public:
  // Keeps references to both arguments, so they must outlive the evaluator. The path and counters
  // belong to a single walk over one instance.
  Evaluator(const std::vector<Node>& nodes, std::vector<std::string>& out)
      : nodes_(nodes), out_(out) {}

  bool eval(std::size_t id, const J& instance) {
    // A recursive schema can follow a deep instance, and each reference costs a level too. With
    // {"properties": {"next": {"$ref": "#"}}}, every nested "next" takes two evaluations, so an
    // instance with 256 of them reaches the limit and fails.
    if (depth_ >= kMaxEvaluationDepth) {
      if (collecting()) report("nesting exceeds the limit of 512 schema evaluations");
      return false;
    }
    ++depth_;
    const bool valid = eval_node(nodes_[id], instance);
    --depth_;
    return valid;
  }

 private:
  // While an anyOf or oneOf alternative is being tried only its verdict
  // counts: nothing is reported and the first failure ends it.
  bool collecting() const { return trying_ == 0; }

  // Adds one failure at the current location. Callers test collecting() first, which also saves
  // rendering values for messages that would be dropped.
  void report(const std::string& what) { out_.push_back(where(path_) + ": " + what); }

  bool eval_node(const Node& node, const J& instance) {
    if (node.constant) {
      if (*node.constant) return true;
      if (collecting()) report(show(instance) + " is not allowed (the schema is false)");
      return false;
    }
    bool valid = true;
    // While collecting, the loop goes on after a failure so that one run reports the problems of
    // all keywords. A new kind of check needs its own `apply` overload, which must report before
    // returning false when collecting, since validate_nodes looks only at the messages.
    for (const Check& check : node.checks) {
      const bool ok = std::visit([&](const auto& c) { return apply(c, instance); }, check);
      if (!ok) {
        valid = false;
        if (!collecting()) return false;
      }
    }
    return valid;
  }

  // Evaluates `schema` on the child of the current location named `token`.
  bool eval_child(std::size_t schema, const J& child, std::string_view token) {
    // The parent's length is remembered and restored after the call, so siblings start from the
    // same path without copying it. This relies on nested calls leaving `path_` as they found it.
    const std::size_t mark = path_.size();
    path_ += '/';
    std::string shown;
    // The token is escaped and capped only for display; a long key can't inflate the messages, but
    // the path shown may then be a shortened form of the real pointer.
    append_escaped(shown, pointer_token(token), false, kShownBytes);
    path_ += cap(std::move(shown));
    const bool valid = eval(schema, child);
    path_.resize(mark);
    return valid;
  }

  bool apply(const TypeCheck& c, const J& instance) {
    if ((c.mask & type_bits(instance)) != 0) return true;
    if (collecting()) report(show(instance) + " is not of type " + c.expected);
    return false;
  }

  bool apply(const PropertiesCheck& c, const J& instance) {
    // Like the other keywords tied to one kind of value, this passes for instances of a different
    // type; restricting the type is the job of "type".
    if (!instance.is_object()) return true;
    bool valid = true;
    for (const auto& [name, schema] : c.schemas) {
      auto found = instance.find(name);
      // An absent property is no failure here; RequiredCheck deals with presence.
      if (found == instance.end()) continue;
      if (!eval_child(schema, *found, name)) {
        valid = false;
        if (!collecting()) return false;
      }
    }
    return valid;
  }

  bool apply(const RequiredCheck& c, const J& instance) {
    if (!instance.is_object()) return true;
    bool valid = true;
    for (const auto& name : c.names) {
      if (instance.contains(name)) continue;
      valid = false;
      if (!collecting()) return false;
      report(show_string(name) + " is a required property");
    }
    return valid;
  }

  // An empty enum matches nothing, so it rejects every instance.
  bool apply(const EnumCheck& c, const J& instance) {
    for (const auto& candidate : c.values) {
      if (json_equal(candidate, instance)) return true;
    }
    if (collecting()) report(show(instance) + " is not one of " + show(c.values));
    return false;
  }

  bool apply(const ConstCheck& c, const J& instance) {
    if (json_equal(c.value, instance)) return true;
    if (collecting()) report(show(instance) + " does not equal the constant " + show(c.value));
    return false;
  }

  bool apply(const MinimumCheck& c, const J& instance) {
    // The limit itself is allowed, and non-numbers pass. Going through number_value makes 5 and
    // 5.0 behave alike on either side.
    if (!instance.is_number() || number_value(instance) >= number_value(c.limit)) return true;
    if (collecting()) report(show(instance) + " is less than the minimum of " + show(c.limit));
    return false;
  }

  bool apply(const MaximumCheck& c, const J& instance) {
    if (!instance.is_number() || number_value(instance) <= number_value(c.limit)) return true;
    if (collecting()) report(show(instance) + " is greater than the maximum of " + show(c.limit));
    return false;
  }

  bool apply(const ItemsCheck& c, const J& instance) {
    if (!instance.is_array()) return true;
    bool valid = true;
    // An empty array passes without evaluating the item schema. Otherwise the index serves as the
    // path token, as in "/tags/2".
    for (std::size_t i = 0; i < instance.size(); ++i) {
      if (!eval_child(c.schema, instance[i], std::to_string(i))) {
        valid = false;
        if (!collecting()) return false;
      }
    }
    return valid;
  }

  // Stays on the same instance and path but uses one more level of `depth_`. Termination at a
  // fixed location rests on reject_stationary_cycles.
  bool apply(const RefCheck& c, const J& instance) { return eval(c.schema, instance); }

  bool apply(const AnyOfCheck& c, const J& instance) {
    // A counter, not a flag, because alternatives may nest: leaving an inner anyOf must not switch
    // reporting back on while an outer one is still being tried.
    ++trying_;
    bool matched = false;
    for (std::size_t schema : c.schemas) {
      if (eval(schema, instance)) {
        matched = true;
        break;
      }
    }
    // Must be lowered before collecting() is asked below, or the outermost anyOf would suppress
    // its own message.
    --trying_;
    if (matched) return true;
    if (collecting()) report(show(instance) + " is not valid under any of the schemas in anyOf");
    return false;
  }

  bool apply(const OneOfCheck& c, const J& instance) {
    ++trying_;
    std::vector<std::size_t> matched;
    // Two matches already decide the failure, so the rest are not tried. For the alternatives
    // integer and number, the instance 3 matches both and the message names 0 and 1, counted from
    // zero; 3.5 matches only number and is valid.
    for (std::size_t i = 0; i < c.schemas.size() && matched.size() < 2; ++i) {
      if (eval(c.schemas[i], instance)) matched.push_back(i);
    }
    --trying_;
    if (matched.size() == 1) return true;
    if (collecting()) {
      if (matched.empty()) {
        report(show(instance) + " is not valid under any of the schemas in oneOf");
      } else {
        report(show(instance) + " is valid under more than one of the schemas in oneOf (" +
               std::to_string(matched[0]) + " and " + std::to_string(matched[1]) + ")");
      }
    }
    return false;
  }

  const std::vector<Node>& nodes_;
  std::vector<std::string>& out_;
  std::string path_;  // pointer of the current instance location, as shown
  int depth_ = 0;
  // Number of anyOf and oneOf checks currently trying an alternative; messages are added only at
  // 0.
  int trying_ = 0;
};

template <class J>
std::vector<std::string> validate_nodes(const std::vector<Node>& nodes, const J& instance) noexcept {
  // noexcept: if even the report of a failure cannot be built, terminating
  // beats returning an empty list, which would read as "valid".
  try {
    std::vector<std::string> out;
    // The verdict is dropped because the list carries it: a failed evaluation at this level has
    // added at least one message.
    Evaluator<J>(nodes, out).eval(0, instance);
    return out;
  } catch (const std::exception& e) {
    // A caught exception also yields a non-empty list, so an interrupted run reads as a failure.
    // The exception text goes through where to keep it on one line.
    return {failure("", "validation stopped: " + where(e.what()))};
  }
}

}  // namespace

// Defined here so that the node types stay out of the header.
struct CompiledSchema::Impl {
  std::vector<Node> nodes;
};

CompiledSchema::CompiledSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted at this point because destroying a unique_ptr<Impl> needs the
// complete Impl. Moving leaves the source with a null `impl_`, which validate checks for.
CompiledSchema::CompiledSchema(CompiledSchema&&) noexcept = default;
CompiledSchema& CompiledSchema::operator=(CompiledSchema&&) noexcept = default;
CompiledSchema::~CompiledSchema() = default;

// Takes the key-sorted JSON type, so checks and messages follow alphabetical keyword order.
std::expected<CompiledSchema, std::string> CompiledSchema::compile(const nlohmann::json& schema) {
  auto nodes = compile_nodes(schema);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return CompiledSchema(std::make_unique<Impl>(Impl{std::move(*nodes)}));
}

// Takes the order-preserving type, so checks and messages follow the schema as written.
std::expected<CompiledSchema, std::string> CompiledSchema::compile(
    const nlohmann::ordered_json& schema) {
  auto nodes = compile_nodes(schema);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return CompiledSchema(std::make_unique<Impl>(Impl{std::move(*nodes)}));
}

// Only reads the compiled nodes; the mutable state of a run lives in an Evaluator created for that
// call. A moved-from schema returns a message, since an empty list would pass the instance as
// valid.
std::vector<std::string> CompiledSchema::validate(const nlohmann::json& instance) const {
  if (!impl_) return {failure("", "the schema was moved away")};
  return validate_nodes(impl_->nodes, instance);
}

std::vector<std::string> CompiledSchema::validate(const nlohmann::ordered_json& instance) const {
  if (!impl_) return {failure("", "the schema was moved away")};
  return validate_nodes(impl_->nodes, instance);
}

}  // namespace vellicord::protocol
