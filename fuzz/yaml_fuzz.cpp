// libFuzzer target for the YAML reader: any input must give a tree or an
// error text, never a crash, a hang or unbounded memory; every field rule and
// the generic conversion must then hold up on whatever tree came out.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "yaml.hpp"

using namespace trovant;

namespace {

// Each node once (aliases share nodes), iteratively.
void visit_all(const NodePtr& root) {
  std::unordered_set<const Node*> seen;
  std::vector<NodePtr> stack{root};
  while (!stack.empty()) {
    NodePtr n = stack.back();
    stack.pop_back();
    if (!seen.insert(n.get()).second) continue;
    (void)yaml_is_null(*n);
    (void)yaml_text(*n);
    (void)yaml_bool(*n);
    (void)yaml_u32(*n);
    auto typed = yaml_typed_scalar(n);
    if (typed && (*typed)->kind != n->kind && (*typed)->pos.line != n->pos.line) __builtin_trap();
    for (const auto& item : n->items) stack.push_back(item);
    for (const auto& [k, v] : n->members) {
      if (!k->is_scalar()) __builtin_trap();  // the reader refuses other keys
      stack.push_back(k);
      stack.push_back(v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = parse_yaml(text);
  if (!root) {
    if (root.error().empty()) __builtin_trap();
    return 0;
  }
  visit_all(*root);
  auto json = yaml_to_json(**root);
  if (json) (void)json->dump();
  return 0;
}
