#pragma once
// An immutable text shared by the records that carry it: every evidence item
// of a window carries the window's whole text, and a page's items may come
// from a few hundred windows, so each window's text is held once. Compares
// by content.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// An immutable list of strings shared the same way: each label a sketch
// proposes is supported with the sketch's important terms, and planning
// copies a label's supports as it scores and resolves it, so the terms are
// held once per sketch. Compares by content.
class SharedStrings {
 public:
  SharedStrings() = default;
  SharedStrings(std::vector<std::string> items)
      : items_(std::make_shared<const std::vector<std::string>>(std::move(items))) {}
  SharedStrings(std::initializer_list<std::string> items) : SharedStrings(std::vector<std::string>(items)) {}

  const std::vector<std::string>& items() const { return items_ ? *items_ : empty_list(); }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }
  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }

  bool operator==(const SharedStrings& other) const { return items() == other.items(); }

 private:
  static const std::vector<std::string>& empty_list() {
    static const std::vector<std::string> kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const std::vector<std::string>> items_;
};

}  // namespace vellicord::text
