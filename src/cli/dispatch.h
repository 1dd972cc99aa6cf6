#pragma once
// The per-command frame: validate the request against the command's
// embedded schema, then the command's row of the handler table (one row
// per Command, checked at compile time) decodes it, runs the one operation
// the command names, maps its error, and serialises the response as one
// compact JSON text. dispatch opens no transaction; each operation manages
// its own.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/vault_discovery.h"
#include "protocol/core_error.h"
#include "store/sqlite.h"
#include "text/json_text.h"

namespace vellicord::cli {

// Parses `input_text` as JSON and validates it against `schema_text`.
// Not JSON: one error "invalid JSON: {}". Violations: every message.
// An embedded schema that does not parse or compile is a program defect
// and aborts.
std::expected<nlohmann::json, protocol::CoreError> validate_and_parse(std::string_view input_text,
                                                                      std::string_view schema_text);

// A command's answer: one line of compact JSON. Most are built whole. The
// largest (a page's citeable evidence, each item with its window's text)
// are written piece by piece straight to the output instead of being held
// whole; they are written once beforehand into nothing, so a text that
// cannot be serialised fails the command before anything is printed.
class ResponseLine {
 public:
  using Writer = std::function<bool(text::JsonWriter&)>;

  static ResponseLine whole(std::string text);
  // Checks `write` (a first pass that keeps nothing); absent when a text
  // cannot be serialised.
  static std::optional<ResponseLine> streamed(Writer write);

  // The text's length in bytes, newline not included.
  std::size_t size() const { return size_; }
  // Hands the text to `put`, in one piece or several, then the newline.
  void write(const text::JsonWriter::Sink& put) const;
  // The whole text (a streamed line is written out into it).
  std::string str() const;

 private:
  std::string text_;
  Writer writer_;
  std::size_t size_ = 0;
};

// Compact JSON of a response record, or "serialization error: {}".
std::expected<ResponseLine, protocol::CoreError> respond(const nlohmann::ordered_json& response);
// A response written directly, or "serialization error: {}" when a text is
// not valid UTF-8.
std::expected<ResponseLine, protocol::CoreError> respond_streamed(ResponseLine::Writer write);

std::expected<ResponseLine, protocol::CoreError> dispatch(Command command, store::Connection& conn,
                                                          const Vault& vault, std::string_view input_text);

}  // namespace vellicord::cli
