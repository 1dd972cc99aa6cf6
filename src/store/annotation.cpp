/*
 * Serialises an Annotation in two ways that must agree: to_json builds a JSON tree, while
 * annotation_columns writes the list fields as text without building one. A key renamed or
 * reordered in one has to change in the other.
 */
#include "store/annotation.h"

namespace vellicord::store {

nlohmann::ordered_json to_json(const CodeFence& fence) {
  nlohmann::ordered_json j;
  // An absent language becomes an explicit null, so the key is present either way and an empty
  // string stays distinct from none.
  j["language"] = fence.language ? nlohmann::ordered_json(*fence.language) : nlohmann::ordered_json(nullptr);
  j["content"] = fence.content;
  return j;
}

nlohmann::ordered_json to_json(const Annotation& annotation) {
  nlohmann::ordered_json fences = nlohmann::ordered_json::array();
  for (const auto& fence : annotation.code_fences) fences.push_back(to_json(fence));
  nlohmann::ordered_json j;
  j["headings"] = annotation.headings;
  j["links"] = annotation.links;
  j["tags"] = annotation.tags;
  j["lists"] = annotation.lists;
  j["code_fences"] = std::move(fences);
  j["frontmatter"] =
      annotation.frontmatter ? nlohmann::ordered_json(*annotation.frontmatter) : nlohmann::ordered_json(nullptr);
  return j;
}

AnnotationColumns annotation_columns(const Annotation& annotation) {
  AnnotationColumns out;
  // Position here is the index into out.texts, so this order fixes which column gets which list;
  // code_fences takes index 4 below.
  const std::vector<std::string>* lists[] = {&annotation.headings, &annotation.links, &annotation.tags,
                                             &annotation.lists};
  const auto keep_error = [&](const text::JsonWriter& w) {
    // The first error wins, and later columns are still written after it, so callers must check
    // error before using texts.
    if (w.error() && !out.error) out.error = w.error();
  };
  for (int i = 0; i < 4; ++i) {
    text::JsonWriter w(out.texts[i]);
    w.begin_array();
    for (const auto& item : *lists[i]) w.value(item);
    w.end_array();
    keep_error(w);
  }
  text::JsonWriter w(out.texts[4]);
  w.begin_array();
  for (const auto& fence : annotation.code_fences) {
    w.begin_object();
    w.key("language").optional(fence.language);
    w.key("content").value(fence.content);
    w.end_object();
  }
  w.end_array();
  keep_error(w);
  return out;
}

}  // namespace vellicord::store
