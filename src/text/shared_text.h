#pragma once
// An immutable text shared by the records that carry it: every evidence item
// of a window carries the window's whole text, and a page's items may come
// from a few hundred windows, so each window's text is held once. Compares
// by content.

#include <memory>
#include <string>
#include <string_view>

namespace vellicord::text {

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  const std::string& str() const { return text_ ? *text_ : empty(); }
  operator std::string_view() const { return str(); }
  // The same object for every copy of one text; identifies it cheaply.
  const void* identity() const { return text_.get(); }

  bool operator==(const SharedText& other) const { return str() == other.str(); }
  bool operator==(std::string_view other) const { return str() == other; }

 private:
  static const std::string& empty() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const std::string> text_;
};

}  // namespace vellicord::text
