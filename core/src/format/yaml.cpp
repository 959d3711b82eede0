/*
 * Reads a single YAML document through libyaml's event stream into a tree of `Node`, and enforces
 * a set of budgets while it reads: events, nodes, anchors, aliases, scalar bytes, comment bytes,
 * recorded anchor events and bytes, alias replay depth and total, nesting depth, and the ratio of
 * aliases to anchors. `parse_yaml` runs a `TreeBuilder` over the text. For each event it first
 * charges any comments found in the text skipped since the last event, then counts the event, then
 * passes it to a handler that opens, closes or attaches nodes on a stack of frames. Aliases attach
 * the anchored node itself and are charged through `Cost` figures carried up the tree. Scalars
 * stay untyped (kind `Scalar`) until `yaml_text`, `yaml_bool`, `yaml_u32`, `yaml_typed_scalar` or
 * `yaml_to_json` interprets them by tag or by plain form.
 */
#include "format/yaml.hpp"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "base/text.hpp"

namespace trovant {
namespace {

// `short_tag` strips this prefix so that error messages show tags in `!!name` form.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
const std::string kTagNull = "tag:yaml.org,2002:null";
const std::string kTagBool = "tag:yaml.org,2002:bool";
const std::string kTagInt = "tag:yaml.org,2002:int";
const std::string kTagFloat = "tag:yaml.org,2002:float";
const std::string kTagStr = "tag:yaml.org,2002:str";
const std::string kTagSeq = "tag:yaml.org,2002:seq";
const std::string kTagMap = "tag:yaml.org,2002:map";
const std::string kTagBinary = "tag:yaml.org,2002:binary";
const std::string kTagMerge = "tag:yaml.org,2002:merge";

constexpr std::string_view kMultipleDocuments =
    "multiple YAML documents detected; a single document is expected, so remove the extra `---` section";
constexpr std::string_view kDuplicateKeyHint = " (duplicate keys are not allowed by configured policy)";
constexpr std::string_view kMergeKey = "YAML merge keys are not allowed by configured policy";
constexpr std::string_view kNullIntoString =
    "cannot deserialize null into string; write a value, or quote it (\"\") for an empty or null-like text";
constexpr std::string_view kTaggedIntoString = "cannot deserialize tagged scalar into string";
constexpr std::string_view kStrictBool = "invalid boolean (strict mode expects true/false)";
constexpr std::string_view kInvalidBool = "invalid boolean";
constexpr std::string_view kInvalidU32 = "invalid u32";
constexpr std::string_view kNonFiniteSetting = "setting reject_non_finite_floats";

// Saturating addition, for example `max - 1` plus 5 gives `max`. A running count therefore never
// wraps back below a limit it has passed.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A position that is not known leaves the message unchanged. A known one appends its line and
// column.
std::string at(std::string message, Pos pos) {
  if (!pos.known()) return message;
  return fmt::format("{} at line {}, column {}", message, pos.line, pos.column);
}

Pos to_pos(const yaml_mark_t& mark) { return Pos{mark.line + 1, mark.column + 1}; }

// ASCII case folding is applied to `a` only, so `b` must be written in lower case: `ieq("TRUE",
// "true")` holds but `ieq("true", "TRUE")` does not.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The empty text, `~`, and `null` in any letter case (`NULL`, `Null`) all count as null forms.
bool null_form(std::string_view text) { return text.empty() || text == "~" || ieq(text, "null"); }

// Number of bytes of the UTF-8 sequence led by `c` (1 for stray bytes).
std::size_t utf8_width(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  // Continuation bytes and invalid lead bytes count as width 1, so a walk over malformed text
  // still advances on every step.
  return 1;
}

// ---- positions --------------------------------------------------------------

// libyaml marks count characters; comment accounting needs byte offsets. The
// marks of successive events move forward, so one cursor walks the text once
// (it can also step back, for safety).
class MarkCursor {
 public:
  explicit MarkCursor(std::string_view text) : text_(text) {}
  // Moving forward steps by the width of each lead byte, one character per step. Moving back steps
  // over continuation bytes to the previous lead byte. For example, over `éa` (é is two bytes),
  // character index 1 maps to byte 2.
  std::size_t byte_at(std::size_t index) {
    while (index_ < index && byte_ < text_.size()) {
      byte_ += utf8_width(static_cast<unsigned char>(text_[byte_]));
      ++index_;
    }
    while (index_ > index && byte_ > 0) {
      --byte_;
      while (byte_ > 0 && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) --byte_;
      --index_;
    }
    // A truncated multi-byte sequence at the end can push `byte_` past the text, so the result is
    // clamped to the text size.
    return std::min(byte_, text_.size());
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t index_ = 0;
};

// Position of a byte offset, counting lines and characters as libyaml does.
Pos pos_of_offset(std::string_view text, std::size_t offset) {
  Pos pos{1, 1};
  std::size_t i = 0;
  // An offset past the end is treated as the end of the text.
  offset = std::min(offset, text.size());
  while (i < offset) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++pos.line;
      pos.column = 1;
      i += 2;
    } else if (c == '\n' || c == '\r') {
      ++pos.line;
      pos.column = 1;
      ++i;
    } else {
      ++pos.column;
      // A multi-byte character advances the column by one and the offset by its full width.
      i += utf8_width(c);
    }
  }
  return pos;
}

// ---- the tree builder ---------------------------------------------------------

struct ParserHandle {
  yaml_parser_t parser;
  // Initialization and deletion are paired in the constructor and destructor. Copying is deleted
  // so the parser is released exactly once.
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

// One `EventHandle` is created per loop iteration in `run`, so each event is released before the
// next one is parsed, including on early returns.
struct EventHandle {
  yaml_event_t event{};
  ~EventHandle() { yaml_event_delete(&event); }
};

// What a subtree costs: its events with aliases expanded, the deepest alias
// replay inside it, its own events in the document and its scalar bytes.
struct Cost {
  std::uint64_t expanded = 0;
  std::uint64_t replay_depth = 0;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;

  // Counts and bytes add up, saturating. Replay depth takes the maximum, because sibling replays
  // do not stack on one another.
  void add(const Cost& c) {
    expanded = sat_add(expanded, c.expanded);
    replay_depth = std::max(replay_depth, c.replay_depth);
    events = sat_add(events, c.events);
    bytes = sat_add(bytes, c.bytes);
  }
};

// An open collection on the builder's stack. `cost` gathers the costs of its children as they
// attach.
struct Frame {
  std::shared_ptr<Node> node;
  std::optional<std::string> anchor;
  Cost cost;
  // Mappings: the key waiting for its value, and the keys seen so far.
  NodePtr key;
  // These are views into the text of key nodes that the collection's members keep alive.
  // Duplicates are compared by raw text, so `a` and `"a"` clash, while `1` and `0x1` do not.
  std::unordered_set<std::string_view> keys;
};

// An anchor's node and the cost of repeating it. `node` is empty while the
// anchored collection is still open.
struct AnchorDef {
  NodePtr node;
  Cost cost;
};

using Result = std::expected<void, std::string>;

// A UTF-8 byte order mark is dropped up front, so that positions and
// offsets all count from the first character of the content.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

class TreeBuilder {
 public:
  // `cursor_` is declared after `text_`, so it is built over the text after the byte order mark
  // has been removed. `limits_` is held by reference and must outlive the builder.
  TreeBuilder(std::string_view text, const YamlLimits& limits)
      : text_(without_bom(text)), limits_(limits), cursor_(text_) {}

  // Each iteration handles one event. At the stream end the single root is returned, and an error
  // from any step ends parsing with that message.
  std::expected<NodePtr, std::string> run() {
    ParserHandle handle;
    yaml_parser_t& parser = handle.parser;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    // Callers hand us UTF-8; never guess another encoding from a byte order mark.
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    for (;;) {
      EventHandle ev;
      if (!yaml_parser_parse(&parser, &ev.event)) return std::unexpected(syntax_error(parser));
      const yaml_event_t& e = ev.event;
      // Comments in the text before this event are charged before the event itself, so the event
      // budget sees them in document order.
      if (auto r = account_comments(e); !r) return std::unexpected(std::move(r.error()));
      Result r;
      switch (e.type) {
        case YAML_NO_EVENT:
        case YAML_STREAM_START_EVENT: break;
        case YAML_STREAM_END_EVENT:
          if (!root_) {
            // No document at all (empty text, only comments): a null node.
            auto node = std::make_shared<Node>();
            node->kind = NodeKind::Scalar;
            root_ = node;
          }
          return root_;
        case YAML_DOCUMENT_START_EVENT:
          // A second document is refused at its own start mark, before any of its content is read.
          if (documents_ > 0) return std::unexpected(at(std::string(kMultipleDocuments), to_pos(e.start_mark)));
          ++documents_;
          r = count_event(e);
          break;
        case YAML_DOCUMENT_END_EVENT:
          r = count_event(e);
          // The alias ratio is checked only at the document end, once the totals for the whole
          // document are final.
          if (r) r = check_alias_ratio(e);
          break;
        case YAML_ALIAS_EVENT:
          r = count_event(e);
          if (r) r = on_alias(e);
          break;
        case YAML_SCALAR_EVENT:
          r = count_event(e);
          if (r) r = on_scalar(e);
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          r = count_event(e);
          if (r) r = on_start(e);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          r = count_event(e);
          if (r) r = on_end();
          break;
      }
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }

 private:
  // A memory error is reported without a position. Any other error uses libyaml's problem text, or
  // a generic message if there is none.
  std::string syntax_error(const yaml_parser_t& parser) const {
    if (parser.error == YAML_MEMORY_ERROR) return "out of memory while reading YAML";
    std::string problem = parser.problem ? parser.problem : "invalid YAML";
    // Reader errors (bad UTF-8, control characters) report a byte offset only.
    Pos pos = parser.error == YAML_READER_ERROR ? pos_of_offset(text_, parser.problem_offset)
                                                : to_pos(parser.problem_mark);
    return at(std::move(problem), pos);
  }

  static std::unexpected<std::string> fail(std::string message, Pos pos) {
    return std::unexpected(at(std::move(message), pos));
  }

  // Produces messages such as `budget breached: nodes 1001 > 1000`. The count given is the first
  // value that went past the limit.
  std::unexpected<std::string> budget(std::string_view what, std::uint64_t count, std::uint64_t limit, Pos pos) const {
    return fail(fmt::format("budget breached: {} {} > {}", what, count, limit), pos);
  }

  // The counter is incremented before the check, so a limit of N allows exactly N events.
  Result count_event(const yaml_event_t& e) {
    if (++events_ > limits_.events) return budget("parser events", events_, limits_.events, to_pos(e.start_mark));
    return {};
  }

  Result count_node(Pos pos) {
    if (++nodes_ > limits_.nodes) return budget("nodes", nodes_, limits_.nodes, pos);
    return {};
  }

  Result count_anchor(Pos pos) {
    if (++anchors_ > limits_.anchors) return budget("anchors", anchors_, limits_.anchors, pos);
    return {};
  }

  // libyaml reports no comments, so they are found in the text between events
  // (and in a block scalar's header line) and counted as events of their own.
  Result account_comments(const yaml_event_t& e) {
    // Character marks are converted to byte offsets so that the text between events can be sliced.
    const std::size_t start = cursor_.byte_at(e.start_mark.index);
    const std::size_t end = cursor_.byte_at(e.end_mark.index);
    // Only the gap between the end of the last scanned region and this event's start is new text.
    // Anything before `scanned_` has already been charged.
    if (start > scanned_) {
      if (auto r = scan_comments(scanned_, start, /*header_only=*/false); !r) return r;
    }
    if (e.type == YAML_SCALAR_EVENT &&
        (e.data.scalar.style == YAML_LITERAL_SCALAR_STYLE || e.data.scalar.style == YAML_FOLDED_SCALAR_STYLE)) {
      // The range is clamped to `scanned_` so that header bytes already scanned are not charged
      // twice.
      if (auto r = scan_comments(std::max(start, scanned_), std::max(end, scanned_), /*header_only=*/true); !r) {
        return r;
      }
    }
    // `scanned_` only moves forward, even if an event's end mark falls before it.
    scanned_ = std::max(scanned_, end);
    return {};
  }

  // Between events a '#' always begins a comment, except inside a directive
  // line, where it must follow white space. In a block scalar only the header
  // line (the one holding the '|' or '>' indicator) can hold a comment.
  Result scan_comments(std::size_t from, std::size_t to, bool header_only) {
    // The state is taken from the byte just before `from`, because the range can begin in the
    // middle of a line.
    bool line_start = from == 0 || text_[from - 1] == '\n' || text_[from - 1] == '\r';
    bool directive = false;
    // In header mode `after_space` starts out true, so an indicator at the very start of the range
    // is accepted.
    bool after_space = header_only || line_start || text_[from - 1] == ' ' || text_[from - 1] == '\t';
    bool seen_indicator = false;
    for (std::size_t i = from; i < to; ++i) {
      const char c = text_[i];
      if (c == '\n' || c == '\r') {
        // The header line ends at the first line break after the indicator. Everything after it is
        // scalar content, where a `#` is text.
        if (header_only && seen_indicator) return {};
        line_start = after_space = true;
        directive = false;
        continue;
      }
      if (line_start) directive = c == '%';
      line_start = false;
      // Before the indicator, in header mode, the bytes are skipped and nothing there is treated
      // as a comment.
      if (header_only && !seen_indicator) {
        if ((c == '|' || c == '>') && after_space) seen_indicator = true;
        after_space = c == ' ' || c == '\t';
        continue;
      }
      // In a directive line (one starting with `%`) or a block scalar header, a `#` must follow a
      // space or tab; elsewhere any `#` opens a comment. So `%TAG !a#b` holds no comment.
      if (c == '#' && (after_space || (!directive && !header_only))) {
        std::size_t j = i + 1;
        while (j < text_.size() && text_[j] != '\n' && text_[j] != '\r') ++j;
        // The comment runs to the end of the line, and its size excludes the `#`: for `# hi`, j is
        // i + 4 and 3 bytes are charged.
        if (auto r = count_comment(i, j - i - 1); !r) return r;
        // Setting `i` to `j - 1` makes the loop's `++i` land on the line break, which then resets
        // the line state.
        i = j - 1;
        after_space = false;
        continue;
      }
      after_space = c == ' ' || c == '\t';
    }
    return {};
  }

  // Each comment counts as one event against the same `events_` budget as parser events, and its
  // bytes go against a separate comment budget.
  Result count_comment(std::size_t offset, std::size_t bytes) {
    if (++events_ > limits_.events) return budget("parser events", events_, limits_.events, pos_at(offset));
    comment_bytes_ = sat_add(comment_bytes_, bytes);
    if (comment_bytes_ > limits_.comment_bytes) {
      return budget("comment bytes", comment_bytes_, limits_.comment_bytes, pos_at(offset));
    }
    return {};
  }

  // Only needed for an error, so a scan from the start is fine.
  Pos pos_at(std::size_t offset) const { return pos_of_offset(text_, offset); }

  // A null tag becomes the empty string, which means untagged. A lone `!` becomes the kind's own
  // core tag, so `! 123` is typed as text.
  static std::string resolve_tag(const yaml_char_t* tag, const std::string& nonspecific) {
    if (!tag) return {};
    std::string t(reinterpret_cast<const char*>(tag));
    // The non-specific "!" asks for the kind's own tag: text for a scalar.
    if (t == "!") return nonspecific;
    return t;
  }

  // A name that is defined again is overwritten, so later aliases refer to the newest definition.
  void define_anchor(const yaml_char_t* anchor, NodePtr node, const Cost& cost) {
    anchors_by_name_[reinterpret_cast<const char*>(anchor)] = AnchorDef{std::move(node), cost};
  }

  // These are running totals over all anchored subtrees. An anchor nested inside another anchor is
  // charged again as part of the outer one's cost.
  Result record_anchored(const Cost& cost, Pos pos) {
    recorded_events_ = sat_add(recorded_events_, cost.events);
    if (recorded_events_ > limits_.recorded_events) {
      return budget("recorded anchor events", recorded_events_, limits_.recorded_events, pos);
    }
    recorded_bytes_ = sat_add(recorded_bytes_, cost.bytes);
    if (recorded_bytes_ > limits_.recorded_bytes) {
      return budget("recorded anchor bytes", recorded_bytes_, limits_.recorded_bytes, pos);
    }
    return {};
  }

  // The builder is waiting for a key when the top frame is a mapping that holds no pending key.
  bool expecting_key() const {
    return !frames_.empty() && frames_.back().node->kind == NodeKind::Map && !frames_.back().key;
  }

  Result on_scalar(const yaml_event_t& e) {
    const Pos pos = to_pos(e.start_mark);
    if (auto r = count_node(pos); !r) return r;
    const auto& s = e.data.scalar;
    // The scalar's length counts bytes of its value as libyaml reports it, and adds to the
    // document-wide total.
    scalar_bytes_ = sat_add(scalar_bytes_, s.length);
    if (scalar_bytes_ > limits_.scalar_bytes) return budget("scalar bytes", scalar_bytes_, limits_.scalar_bytes, pos);

    auto node = std::make_shared<Node>();
    node->kind = NodeKind::Scalar;
    node->pos = pos;
    node->text.assign(reinterpret_cast<const char*>(s.value), s.length);
    switch (s.style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE: node->style = ScalarStyle::SingleQuoted; break;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE: node->style = ScalarStyle::DoubleQuoted; break;
      case YAML_LITERAL_SCALAR_STYLE: node->style = ScalarStyle::Literal; break;
      case YAML_FOLDED_SCALAR_STYLE: node->style = ScalarStyle::Folded; break;
      default: node->style = ScalarStyle::Plain; break;
    }
    node->tag = resolve_tag(s.tag, kTagStr);
    // A scalar costs one expanded event and one document event, has no replay depth, and carries
    // its value bytes.
    Cost cost{1, 0, 1, s.length};
    if (s.anchor) {
      if (auto r = count_anchor(pos); !r) return r;
      if (auto r = record_anchored(cost, pos); !r) return r;
      define_anchor(s.anchor, node, cost);
    }
    return attach(std::move(node), pos, cost);
  }

  Result on_alias(const yaml_event_t& e) {
    const Pos pos = to_pos(e.start_mark);
    // Aliases are counted before nodes, so the alias budget is reported first when both would be
    // breached.
    if (++aliases_ > limits_.aliases) return budget("aliases", aliases_, limits_.aliases, pos);
    if (auto r = count_node(pos); !r) return r;
    const std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
    auto it = anchors_by_name_.find(name);
    if (it == anchors_by_name_.end()) return fail(fmt::format("unknown anchor `{}` referenced by an alias", name), pos);
    const AnchorDef& def = it->second;
    // An empty entry marks an anchored collection that is still open, so the alias lies inside its
    // own target.
    if (!def.node) return fail(fmt::format("alias `*{}` refers to a node that contains it", name), pos);
    // Repeating the anchored node costs what it expands to; nothing is copied.
    const std::uint64_t depth = sat_add(def.cost.replay_depth, 1);
    if (depth > limits_.replay_depth) {
      return fail(fmt::format("alias replay stack depth exceeded: depth={} > {}", depth, limits_.replay_depth), pos);
    }
    // Every alias adds the full expanded size of its target. `&a [x, y]` expands to 4 events
    // (start, two scalars, end), so each `*a` adds 4.
    replayed_ = sat_add(replayed_, def.cost.expanded);
    if (replayed_ > limits_.replayed_events) {
      return fail(
          fmt::format("alias replay limit exceeded: total_replayed_events={} > {}", replayed_, limits_.replayed_events),
          pos);
    }
    // The alias counts as one event of its own but carries no bytes, because the target's bytes
    // were counted once, where it was written.
    Cost cost{def.cost.expanded, depth, 1, 0};
    // The anchored node itself is attached, so it is shared by every alias that names it.
    return attach(def.node, pos, cost);
  }

  Result on_start(const yaml_event_t& e) {
    const Pos pos = to_pos(e.start_mark);
    const bool is_map = e.type == YAML_MAPPING_START_EVENT;
    // A collection in key position is refused at its start, before any of its children are built.
    if (expecting_key()) {
      return fail(fmt::format("mapping keys must be scalars: a {} cannot be a key", is_map ? "mapping" : "sequence"),
                  pos);
    }
    // The depth counts the open frames plus this one, so a top-level collection has depth 1.
    const std::uint64_t depth = frames_.size() + 1;
    if (depth > limits_.depth) return budget("nesting depth", depth, limits_.depth, pos);
    if (auto r = count_node(pos); !r) return r;

    Frame frame;
    frame.node = std::make_shared<Node>();
    frame.node->kind = is_map ? NodeKind::Map : NodeKind::Seq;
    frame.node->pos = pos;
    const yaml_char_t* anchor = is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
    const yaml_char_t* tag = is_map ? e.data.mapping_start.tag : e.data.sequence_start.tag;
    frame.node->tag = resolve_tag(tag, is_map ? kTagMap : kTagSeq);
    frame.cost = Cost{1, 0, 1, 0};
    if (anchor) {
      if (auto r = count_anchor(pos); !r) return r;
      frame.anchor = reinterpret_cast<const char*>(anchor);
      // Open until its end: an alias to it from inside would be a cycle.
      anchors_by_name_[*frame.anchor] = AnchorDef{};
    }
    frames_.push_back(std::move(frame));
    return {};
  }

  Result on_end() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    // The end event adds one to both the expanded and the document counts, matching the one added
    // by the start event.
    frame.cost.expanded = sat_add(frame.cost.expanded, 1);
    frame.cost.events = sat_add(frame.cost.events, 1);
    const Pos pos = frame.node->pos;
    if (frame.anchor) {
      // The anchor's recorded cost is charged only now, once the whole subtree is known.
      if (auto r = record_anchored(frame.cost, pos); !r) return r;
      anchors_by_name_[*frame.anchor] = AnchorDef{frame.node, frame.cost};
    }
    return attach(std::move(frame.node), pos, frame.cost);
  }

  // Outside any collection, the child becomes the root. In a sequence it is appended. In a
  // mapping, attached nodes alternate between key and value.
  Result attach(NodePtr child, Pos pos, const Cost& cost) {
    if (frames_.empty()) {
      root_ = std::move(child);
      return {};
    }
    Frame& top = frames_.back();
    // The child's cost is added to its parent whether it lands as an item, a key or a value.
    top.cost.add(cost);
    Node& parent = *top.node;
    if (parent.kind == NodeKind::Seq) {
      parent.items.push_back(std::move(child));
      return {};
    }
    if (top.key) {
      parent.members.emplace_back(std::move(top.key), std::move(child));
      top.key.reset();
      return {};
    }
    // A key (collection keys were refused at their start; an alias may still
    // name a collection).
    if (!child->is_scalar()) {
      return fail(fmt::format("mapping keys must be scalars: a {} cannot be a key",
                              child->kind == NodeKind::Map ? "mapping" : "sequence"),
                  pos);
    }
    // A plain, untagged `<<` and anything carrying the merge tag are refused as merge keys. A
    // quoted `"<<"` is an ordinary key.
    if ((child->style == ScalarStyle::Plain && child->tag.empty() && child->text == "<<") || child->tag == kTagMerge) {
      return fail(std::string(kMergeKey), pos);
    }
    // Duplicate detection compares raw key text within this mapping only.
    if (!top.keys.insert(child->text).second) {
      return fail(fmt::format("duplicate mapping key: {}{}", child->text, kDuplicateKeyHint), pos);
    }
    top.key = std::move(child);
    return {};
  }

  // Below `ratio_min_aliases` aliases there is no check. Otherwise, for example with 10 aliases
  // per anchor and 3 anchors, 31 aliases fail.
  Result check_alias_ratio(const yaml_event_t& e) {
    if (aliases_ < limits_.ratio_min_aliases) return {};
    if (aliases_ > anchors_ * limits_.aliases_per_anchor) {
      return fail(
          fmt::format("budget breached: aliases per anchor: {} aliases for {} anchors (more than {} per anchor)",
                      aliases_, anchors_, limits_.aliases_per_anchor),
          to_pos(e.start_mark));
    }
    return {};
  }

  // This is a view, so the caller's text must outlive the builder.
  std::string_view text_;
  const YamlLimits& limits_;
  MarkCursor cursor_;
  // `scanned_` is the byte offset up to which the text has been scanned for comments.
  std::size_t scanned_ = 0;

  std::vector<Frame> frames_;
  std::unordered_map<std::string, AnchorDef> anchors_by_name_;
  NodePtr root_;
  int documents_ = 0;

  std::uint64_t events_ = 0;
  std::uint64_t nodes_ = 0;
  std::uint64_t aliases_ = 0;
  std::uint64_t anchors_ = 0;
  std::uint64_t scalar_bytes_ = 0;
  std::uint64_t comment_bytes_ = 0;
  std::uint64_t recorded_events_ = 0;
  std::uint64_t recorded_bytes_ = 0;
  std::uint64_t replayed_ = 0;
};

// ---- scalar typing --------------------------------------------------------------

std::string short_tag(const std::string& tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  return tag;
}

// Digits of an integer in our one notation: optional radix prefix (0x, 0o,
// 0b), single underscores between digits, no leading zero in decimal.
// Returns the magnitude, or nothing on bad syntax or u64 overflow.
std::optional<std::uint64_t> parse_magnitude(std::string_view s) {
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  // `0` is accepted but `01` is not. A bare prefix such as `0x` is rejected by the empty check
  // above.
  if (base == 10 && s[0] == '0' && s.size() > 1) return std::nullopt;
  // An underscore may not lead or trail, so after the prefix is removed `0x_1` fails here.
  if (s.front() == '_' || s.back() == '_') return std::nullopt;
  std::uint64_t value = 0;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Letter digits are accepted only where the base allows them, so `0b12` and `1f` fail.
    if (d >= base) return std::nullopt;
    // This is the check for `value * base + d` staying within u64. In decimal, 1844674407370955161
    // followed by 5 fits, while followed by 6 fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
    prev = c;
  }
  return value;
}

// When `negative` is set, only `i` holds the value; otherwise only `u` does.
struct IntValue {
  bool negative = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
};

// Signed when written with a leading minus, otherwise unsigned; 64-bit.
std::optional<IntValue> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] == '-') {
    auto m = parse_magnitude(s.substr(1));
    // 2^63 is the one magnitude with no positive int64, so `-9223372036854775808` is mapped
    // straight to the minimum instead of being negated.
    constexpr std::uint64_t kMaxNeg = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (!m || *m > kMaxNeg) return std::nullopt;
    IntValue v;
    v.negative = true;
    v.i = *m == kMaxNeg ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*m);
    return v;
  }
  // A single `+` is allowed. A second sign then fails in the digits, so `+-1` and `-+1` are
  // refused.
  if (s[0] == '+') s.remove_prefix(1);
  auto m = parse_magnitude(s);
  if (!m) return std::nullopt;
  IntValue v;
  v.u = *m;
  return v;
}

locale_t c_locale() {
  // Created once and reused, so `strtod_l` reads `.` as the decimal point whatever the process
  // locale is.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// YAML's float forms: [-+]?(.digits|digits(.digits?)?)([eE][-+]?digits)?,
// and .inf, -.inf, +.inf, .nan in any letter case. The value may be infinite.
std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, ".inf")) return negative ? -HUGE_VAL : HUGE_VAL;
  // The NaN check uses the whole text including any sign, so `-.nan` and `+.nan` do not match here
  // and then fail the syntax check below.
  if (ieq(s, ".nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    // A lone `.` is refused, while `1.` and `.5` pass.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The copy supplies a terminating NUL for `strtod_l`. Out-of-range forms such as `1e999` come
  // back infinite.
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale());
}

// Whitespace is skipped, and `=` counts toward the length but adds no bits. For example, `QQ==`
// has 12 data bits, which give one byte, 65, with 4 bits left over and dropped.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  std::size_t count = 0;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      ++pad;
      ++count;
      continue;
    } else {
      return std::nullopt;
    }
    if (pad) return std::nullopt;  // data after padding
    ++count;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The total must be a multiple of 4 characters, with at most two padding characters.
  if (count % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

std::unexpected<std::string> non_finite(const Node& node) {
  return std::unexpected(
      yaml_at(fmt::format("non-finite float `{}` rejected; {}", node.text, kNonFiniteSetting), node));
}

std::unexpected<std::string> bad_tagged(const Node& node) {
  return std::unexpected(yaml_at(fmt::format("invalid value `{}` for tag {}", node.text, short_tag(node.tag)), node));
}

// The merge tag and any tag not listed here fall through to typing by form.
bool is_core_typed_tag(const std::string& tag) {
  return tag == kTagNull || tag == kTagBool || tag == kTagInt || tag == kTagFloat || tag == kTagStr || tag == kTagSeq ||
         tag == kTagMap || tag == kTagBinary;
}

// This assumes a collection, because callers use it only for Seq and Map nodes.
std::string_view found_kind(const Node& node) { return node.kind == NodeKind::Map ? "map" : "sequence"; }

// Typed value of a YAML scalar (kind Scalar).
std::expected<NodePtr, std::string> type_scalar(const Node& node) {
  auto out = std::make_shared<Node>();
  out->pos = node.pos;
  out->text = node.text;
  out->style = node.style;
  out->tag = node.tag;
  auto as_string = [&]() -> std::expected<NodePtr, std::string> {
    out->kind = NodeKind::String;
    return out;
  };
  auto set_int = [&](const IntValue& v) {
    out->kind = v.negative ? NodeKind::Int : NodeKind::UInt;
    out->i = v.i;
    out->u = v.u;
  };
  const std::string& tag = node.tag;
  const std::string_view text = node.text;

  if (is_core_typed_tag(tag)) {
    if (tag == kTagStr) return as_string();
    if (tag == kTagNull) {
      if (!null_form(text)) return bad_tagged(node);
      out->kind = NodeKind::Null;
      return out;
    }
    if (tag == kTagBool) {
      // A tagged boolean accepts `true` or `false` in any letter case.
      if (!ieq(text, "true") && !ieq(text, "false")) return bad_tagged(node);
      out->kind = NodeKind::Bool;
      out->boolean = ieq(text, "true");
      return out;
    }
    if (tag == kTagInt) {
      auto v = parse_int(text);
      if (!v) return bad_tagged(node);
      set_int(*v);
      return out;
    }
    if (tag == kTagFloat) {
      // A tagged float is still refused when not finite: a generic value
      // never holds an infinity or NaN.
      if (auto f = parse_float(text)) {
        if (!std::isfinite(*f)) return non_finite(node);
        out->kind = NodeKind::Float;
        out->d = *f;
        return out;
      }
      // `!!float` also takes integer forms, so `!!float 0x10` gives 16.0.
      auto v = parse_int(text);
      if (!v) return bad_tagged(node);
      out->kind = NodeKind::Float;
      out->d = v->negative ? static_cast<double>(v->i) : static_cast<double>(v->u);
      return out;
    }
    if (tag == kTagBinary) {
      auto bytes = decode_base64(text);
      if (!bytes) return std::unexpected(yaml_at("invalid base64 in !!binary scalar", node));
      // Binary data becomes a sequence of UInt bytes, each carrying the scalar's position.
      out->kind = NodeKind::Seq;
      out->items.reserve(bytes->size());
      for (std::uint8_t b : *bytes) {
        auto item = std::make_shared<Node>();
        item->kind = NodeKind::UInt;
        item->pos = node.pos;
        item->u = b;
        out->items.push_back(std::move(item));
      }
      return out;
    }
    return bad_tagged(node);  // !!seq or !!map on a scalar
  }

  // Untagged, or a tag of our own kind that we do not interpret: by form.
  if (node.style != ScalarStyle::Plain) return as_string();
  if (null_form(text)) {
    out->kind = NodeKind::Null;
    return out;
  }
  if (ieq(text, "true") || ieq(text, "false")) {
    out->kind = NodeKind::Bool;
    out->boolean = ieq(text, "true");
    return out;
  }
  if (auto v = parse_int(text)) {
    set_int(*v);
    return out;
  }
  if (auto f = parse_float(text)) {
    // A plain infinity, NaN or overflowing value such as `1e400` is an error, not text.
    if (!std::isfinite(*f)) return non_finite(node);
    out->kind = NodeKind::Float;
    out->d = *f;
    return out;
  }
  return as_string();
}

// Untyped scalars are typed on the fly, and a node shared by aliases is converted again at each
// place it appears.
std::expected<nlohmann::json, std::string> typed_to_json(const Node& node) {
  switch (node.kind) {
    case NodeKind::Null: return nlohmann::json(nullptr);
    case NodeKind::Bool: return nlohmann::json(node.boolean);
    case NodeKind::UInt: return nlohmann::json(node.u);
    case NodeKind::Int: return nlohmann::json(node.i);
    case NodeKind::Float:
      if (!std::isfinite(node.d)) return non_finite(node);
      return nlohmann::json(node.d);
    case NodeKind::String: return nlohmann::json(node.text);
    case NodeKind::Scalar: {
      auto t = type_scalar(node);
      if (!t) return std::unexpected(std::move(t.error()));
      return typed_to_json(**t);
    }
    case NodeKind::Seq: {
      auto arr = nlohmann::json::array();
      for (const auto& item : node.items) {
        auto v = typed_to_json(*item);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case NodeKind::Map: {
      auto obj = nlohmann::json::object();
      for (const auto& [k, v] : node.members) {
        std::string key;
        switch (k->kind) {
          case NodeKind::Scalar:
          // Keys keep their raw text and are not typed, so the key `0x1` stays `"0x1"`.
          case NodeKind::String: key = k->text; break;
          case NodeKind::Null: key = "null"; break;
          case NodeKind::Bool: key = k->boolean ? "true" : "false"; break;
          case NodeKind::UInt: key = std::to_string(k->u); break;
          case NodeKind::Int: key = std::to_string(k->i); break;
          case NodeKind::Float: key = fmt_number(k->d); break;
          default: return std::unexpected(yaml_at("mapping keys must be scalars", *k));
        }
        auto val = typed_to_json(*v);
        if (!val) return val;
        // Assignment overwrites, so two keys that give the same JSON key leave only the later
        // value.
        obj[key] = std::move(*val);
      }
      return obj;
    }
  }
  // A kind outside the cases above yields JSON null.
  return nlohmann::json();
}

}  // namespace

// Uses the default limits of `YamlLimits`.
std::expected<NodePtr, std::string> parse_yaml(std::string_view text) { return parse_yaml(text, YamlLimits{}); }

std::expected<NodePtr, std::string> parse_yaml(std::string_view text, const YamlLimits& limits) {
  // The builder is a temporary here, so `limits` only needs to live for the call.
  return TreeBuilder(text, limits).run();
}

std::string yaml_at(std::string message, const Node& node) { return at(std::move(message), node.pos); }

// An explicit `!!null` tag is null whatever its text. Untagged text is null only in plain style,
// so `"null"` and `''` are text.
bool yaml_is_null(const Node& node) {
  if (node.kind == NodeKind::Null) return true;
  if (node.kind != NodeKind::Scalar) return false;
  if (node.tag == kTagNull) return true;
  return node.tag.empty() && node.style == ScalarStyle::Plain && null_form(node.text);
}

// A scalar gives its raw text unless it is null-like or has a core tag other than `!!str`. So
// plain `123` and `true` come back as `"123"` and `"true"`.
std::expected<std::string, std::string> yaml_text(const Node& node) {
  switch (node.kind) {
    case NodeKind::Seq:
    case NodeKind::Map:
      return std::unexpected(yaml_at(fmt::format("invalid type: {}, expected a string", found_kind(node)), node));
    case NodeKind::String: return node.text;
    case NodeKind::Scalar: break;
    case NodeKind::Null: return std::unexpected(yaml_at(std::string(kNullIntoString), node));
    default: return std::unexpected(yaml_at(std::string(kTaggedIntoString), node));
  }
  if (yaml_is_null(node)) return std::unexpected(yaml_at(std::string(kNullIntoString), node));
  if (is_core_typed_tag(node.tag) && node.tag != kTagStr) {
    return std::unexpected(yaml_at(std::string(kTaggedIntoString), node));
  }
  return node.text;
}

// Leading and trailing spaces are trimmed and the case is ignored. Style is not checked, so a
// quoted `"true"` is also accepted.
std::expected<bool, std::string> yaml_bool(const Node& node) {
  switch (node.kind) {
    case NodeKind::Seq:
    case NodeKind::Map:
      return std::unexpected(yaml_at(fmt::format("invalid type: {}, expected a boolean", found_kind(node)), node));
    case NodeKind::Bool: return node.boolean;
    case NodeKind::Scalar: break;
    case NodeKind::Null: return std::unexpected(yaml_at(std::string(kStrictBool), node));
    default: return std::unexpected(yaml_at(std::string(kInvalidBool), node));
  }
  if (is_core_typed_tag(node.tag) && node.tag != kTagBool) {
    return std::unexpected(yaml_at(std::string(kInvalidBool), node));
  }
  const std::string_view t = trim_ws(node.text);
  if (ieq(t, "true")) return true;
  if (ieq(t, "false")) return false;
  return std::unexpected(yaml_at(std::string(kStrictBool), node));
}

// A negative Int node falls to the default branch and is refused.
std::expected<std::uint32_t, std::string> yaml_u32(const Node& node) {
  switch (node.kind) {
    case NodeKind::Seq:
    case NodeKind::Map:
      return std::unexpected(yaml_at(fmt::format("invalid type: {}, expected u32", found_kind(node)), node));
    case NodeKind::UInt:
      if (node.u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(node.u);
      return std::unexpected(yaml_at(std::string(kInvalidU32), node));
    case NodeKind::Scalar: break;
    default: return std::unexpected(yaml_at(std::string(kInvalidU32), node));
  }
  if (is_core_typed_tag(node.tag) && node.tag != kTagInt) {
    return std::unexpected(yaml_at(std::string(kInvalidU32), node));
  }
  // Whitespace is trimmed and the number is read in the same notation as `parse_magnitude`, so
  // `0x10` gives 16 and `4294967296` fails.
  std::string_view t = trim_ws(node.text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  // A sign is taken once: "+-1" and "++1" fail in the digits.
  auto m = (t.empty() || t[0] == '-') ? std::nullopt : parse_magnitude(t);
  if (!m || *m > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(yaml_at(std::string(kInvalidU32), node));
  }
  return static_cast<std::uint32_t>(*m);
}

// A node that is not an untyped scalar is returned as the same pointer. A scalar gets a new typed
// node.
std::expected<NodePtr, std::string> yaml_typed_scalar(const NodePtr& node) {
  if (node->kind != NodeKind::Scalar) return node;
  return type_scalar(*node);
}

// Errors from any nested value end the conversion with that value's message and position.
std::expected<nlohmann::json, std::string> yaml_to_json(const Node& node) { return typed_to_json(node); }

}  // namespace trovant
