// libFuzzer target for the JSON text reader and writers. Besides not
// crashing, it checks that accepted text reads back equal after writing,
// that output is valid UTF-8, and that the node and value readers agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "format/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trovant;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto node = parse_json_node(text);
  const auto value = parse_json_value(text);
  check(node.has_value() == value.has_value());
  if (!node) {
    check(node.error() == value.error());
    check(node.error().find(" at line ") != std::string::npos);
  }

  const auto prefix = parse_json_prefix(text);
  if (prefix) {
    check(prefix->second <= size);
    check(parse_json_prefix(text.substr(0, prefix->second)).has_value());
  }
  if (node) check(prefix.has_value());

  if (value) {
    check(is_valid_utf8(text));
    const std::string compact = json_compact(*value);
    const std::string pretty = json_pretty(*value);
    check(is_valid_utf8(compact) && is_valid_utf8(pretty));
    const auto again = parse_json_value(compact);
    check(again.has_value() && *again == *value);
    const auto again_pretty = parse_json_value(pretty);
    check(again_pretty.has_value() && *again_pretty == *value);
    check(json_from_node(*node_from_json(*value)) == *value);
  }

  // Arbitrary bytes through the writer: always one valid string literal.
  const std::string quoted = json_quote(text);
  check(is_valid_utf8(quoted));
  const auto read_back = parse_json_value(quoted);
  check(read_back.has_value() && read_back->is_string());
  check(read_back->get_ref<const std::string&>() == utf8_lossy(text));
  check(trim_ws(trim_ws(text)) == trim_ws(text));
  return 0;
}
