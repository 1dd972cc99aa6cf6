#pragma once
// A record's fields, listed once. Each field names a member and the key (or
// column) it has outside the program; one list per record drives
//   - its JSON tree and its streamed JSON text (text/fields_json.h), keys in
//     list order, which need not be the order of declaration;
//   - the strict reading of a request into it (protocol/request_fields.h);
//   - the reading of a statement row into it, one column per field in list
//     order (store/row_fields.h).
//
// A member's type says how it is read and written:
//   std::string, bool, std::int64_t, std::uint64_t, double   a JSON scalar
//   std::vector<std::string>                                 an array of strings
//   std::optional<T>                                         T, or null when absent
//   a record, std::vector<record>                            through the record's own
//                                                            to_json, write_json and
//                                                            from_json, found beside it
// and two kinds of field say it themselves:
//   enum_field     an enumeration, written as its wire string and read through
//                  its parser
//   inline_fields  another record's fields at this record's level (a request
//                  that carries an identity's strings beside its own)
//
// Policies, applied to a field:
//   .omitted_when_empty()   an absent optional or an empty list leaves its key
//                           out, instead of writing null or [];
//   .default_when_absent()  a request may leave the member out, which then
//                           keeps the record's default (an empty list, a
//                           default text); when present it is read as usual,
//                           so null is refused;
//   .not_in_json()          the member is in the record and its row but in
//                           neither JSON form (a row id carried along);
//   .null_as_empty()        a text member whose column may hold NULL, which
//                           reads as the empty text instead of failing (a
//                           TEXT PRIMARY KEY without NOT NULL: SQLite lets it
//                           hold NULL, though no writer ever leaves one).
//
// A list is a constexpr value in the .cpp that defines the record's
// serialisers; the templates that walk it are instantiated there and nowhere
// else, so headers keep declaring plain functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vellicord::text {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// The enumeration of an enumeration member: E for E and std::optional<E>.
template <class M>
struct enum_of {
  using type = M;
};
template <class E>
struct enum_of<std::optional<E>> {
  using type = E;
};
template <class M>
using enum_of_t = typename enum_of<M>::type;

// How a field's value is converted, besides its type.
struct ByType {};
// An enumeration that is only written.
template <class E>
struct EnumWire {
  std::string_view (*wire)(E);
};
// An enumeration that is written and read; parse gives nothing for a text
// that names no value.
template <class E>
struct EnumCodec {
  std::string_view (*wire)(E);
  std::optional<E> (*parse)(std::string_view);
};
// The fields of the member's own record, at this record's level.
template <class List>
struct Inline {
  List fields;
};

template <class T>
inline constexpr bool is_inline_v = false;
template <class List>
inline constexpr bool is_inline_v<Inline<List>> = true;

inline constexpr unsigned kOmittedWhenEmpty = 1u;
inline constexpr unsigned kDefaultWhenAbsent = 2u;
inline constexpr unsigned kNotInJson = 4u;
inline constexpr unsigned kNullAsEmpty = 8u;

template <class Record, class Member, class Codec, unsigned Flags = 0>
struct Field {
  using record_type = Record;
  using member_type = Member;
  static constexpr unsigned flags = Flags;

  std::string_view name;  // empty for inline_fields
  Member Record::*member;
  Codec codec;

  constexpr Field<Record, Member, Codec, Flags | kOmittedWhenEmpty> omitted_when_empty() const {
    static_assert(is_optional_v<Member> || is_vector_v<Member>, "only an optional or a list can be left out");
    return {name, member, codec};
  }
  constexpr Field<Record, Member, Codec, Flags | kDefaultWhenAbsent> default_when_absent() const {
    static_assert(!is_optional_v<Member>, "an optional reads as absent already");
    return {name, member, codec};
  }
  constexpr Field<Record, Member, Codec, Flags | kNotInJson> not_in_json() const { return {name, member, codec}; }
  constexpr Field<Record, Member, Codec, Flags | kNullAsEmpty> null_as_empty() const {
    static_assert(std::is_same_v<Member, std::string> && std::is_same_v<Codec, ByType>, "only a text is read so");
    return {name, member, codec};
  }
};

// The fields of a list, each in a slot of its own. (A std::tuple would do,
// but its recursive implementation, and std::apply's layers, put names that
// grow with the square of the list's length into every file's debug
// information; this costs one name per field.)
template <std::size_t I, class T>
struct FieldSlot {
  T field;
};

template <class Indices, class... T>
struct FieldSlots;

template <std::size_t... I, class... T>
struct FieldSlots<std::index_sequence<I...>, T...> : FieldSlot<I, T>... {};

template <std::size_t I, class T>
constexpr const T& field_at(const FieldSlot<I, T>& slot) {
  return slot.field;
}

template <class Record, class... Fields>
struct FieldList {
  using record_type = Record;
  using indices = std::index_sequence_for<Fields...>;
  FieldSlots<indices, Fields...> items;
};

template <class R, class M>
constexpr Field<R, M, ByType> field(std::string_view name, M R::*member) {
  return {name, member, {}};
}

template <class R, class M>
constexpr Field<R, M, EnumWire<enum_of_t<M>>> enum_field(std::string_view name, M R::*member,
                                                         std::string_view (*wire)(enum_of_t<M>)) {
  static_assert(std::is_enum_v<enum_of_t<M>>);
  return {name, member, {wire}};
}

template <class R, class M>
constexpr Field<R, M, EnumCodec<enum_of_t<M>>> enum_field(std::string_view name, M R::*member,
                                                          std::string_view (*wire)(enum_of_t<M>),
                                                          std::optional<enum_of_t<M>> (*parse)(std::string_view)) {
  static_assert(std::is_enum_v<enum_of_t<M>>);
  return {name, member, {wire, parse}};
}

template <class R, class M, class List>
constexpr Field<R, M, Inline<List>> inline_fields(M R::*member, List list) {
  static_assert(std::is_same_v<M, typename List::record_type>, "the list is the member's own");
  return {{}, member, {list}};
}

template <class First, class... Rest>
constexpr FieldList<typename First::record_type, First, Rest...> field_list(First first, Rest... rest) {
  static_assert((std::is_same_v<typename First::record_type, typename Rest::record_type> && ...),
                "every field is a member of one record");
  return {{{first}, {rest}...}};
}

}  // namespace vellicord::text
