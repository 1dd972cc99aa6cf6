#include "store/annotation.h"

namespace vellicord::store {

nlohmann::ordered_json to_json(const CodeFence& fence) {
  nlohmann::ordered_json j;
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

}  // namespace vellicord::store
