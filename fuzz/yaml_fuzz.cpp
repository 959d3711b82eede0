// libFuzzer target for the YAML reader: any input must give a tree or an
// error text, never a crash, a hang or unbounded memory; every field rule and
// the generic conversion must then hold up on whatever tree came out.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "format/yaml.hpp"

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
    if (typed && (*typed)->pos.line != n->pos.line) __builtin_trap();
    for (const auto& item : n->items) stack.push_back(item);
    for (const auto& [k, v] : n->members) {
      if (!k->is_scalar()) __builtin_trap();  // the reader refuses other keys
      stack.push_back(k);
      stack.push_back(v);
    }
  }
}

// Limits small enough for short inputs to reach every one of them.
YamlLimits small_limits() {
  YamlLimits l;
  l.events = 60;
  l.aliases = 6;
  l.anchors = 5;
  l.depth = 4;
  l.nodes = 30;
  l.scalar_bytes = 64;
  l.comment_bytes = 16;
  l.ratio_min_aliases = 3;
  l.aliases_per_anchor = 2;
  l.recorded_events = 20;
  l.recorded_bytes = 32;
  l.replayed_events = 40;
  l.replay_depth = 2;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const YamlLimits small = small_limits();
  auto tight = parse_yaml(text, small);
  auto root = parse_yaml(text);
  // Tighter limits can only refuse more.
  if (tight && !root) __builtin_trap();
  if (!tight && tight.error().empty()) __builtin_trap();
  if (!root) {
    if (root.error().empty()) __builtin_trap();
    return 0;
  }
  visit_all(*root);
  auto json = yaml_to_json(**root);
  if (json) (void)json->dump();
  return 0;
}
