/*
 * Reads and writes JSON text. A private Reader parses one value by recursive descent into a tree
 * of shared Node objects. It bounds nesting depth and turns each error into a message with a
 * 1-based line and column. The public parse functions differ in whether trailing text is an error,
 * whether the failing byte offset is returned, and whether the tree is converted to Json.
 * node_from_json and json_from_node convert between that tree and Json, and writing goes through
 * one template walk shared by Json and OrderedJson, compact or indented, with append_quoted
 * escaping every string and key.
 */
#include "format/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.hpp"

namespace trovant {

std::string json_at(std::string message, Pos pos) {
  message += " at line ";
  message += std::to_string(pos.line);
  message += " column ";
  message += std::to_string(pos.column);
  return message;
}

namespace {

// Strict RFC 8259 reader. Positions are 1-based; a column counts Unicode
// characters from the start of the line. Every error points at the byte
// where the text went wrong (at end of input: just past the last byte).
class Reader {
 public:
  // Holds only a view of the text, so the text must outlive the reader and every call on it.
  explicit Reader(std::string_view text) : s_(text) {}

  // Parses one value starting at the cursor, at depth 0, and leaves the cursor just past it;
  // whitespace after the value is not consumed.
  std::expected<NodePtr, std::string> value() { return parse_value(0); }

  std::size_t offset() const { return i_; }

  // Skips only the four whitespace bytes that JSON allows.
  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  bool at_end() const { return i_ >= s_.size(); }

  // Records the offset for failed_at and formats the message with that offset's line and column;
  // the cursor itself is not moved.
  std::unexpected<std::string> fail(const char* message, std::size_t at) {
    failed_at_ = at;
    return std::unexpected(json_at(message, pos_at(at)));
  }

  // The byte offset of the last failure.
  std::size_t failed_at() const { return failed_at_; }

 private:
  using Result = std::expected<NodePtr, std::string>;

  // Node starts and errors come in increasing offset order, so the position
  // is advanced incrementally; no line is scanned twice.
  Pos pos_at(std::size_t off) {
    // An offset earlier than the cached one restarts the scan from the start of the text, which
    // keeps the result correct if calls ever go backwards.
    if (off < pc_off_) pc_off_ = 0, pc_line_ = 1, pc_col_ = 1;
    // Counts a column for each byte that is not a UTF-8 continuation byte (10xxxxxx), so a
    // multi-byte character moves the column by one; a newline starts the next line at column 1.
    for (; pc_off_ < off && pc_off_ < s_.size(); ++pc_off_) {
      const auto b = static_cast<unsigned char>(s_[pc_off_]);
      if (b == '\n') {
        ++pc_line_;
        pc_col_ = 1;
      } else if ((b & 0xC0) != 0x80) {
        ++pc_col_;
      }
    }
    if (off > s_.size()) return {pc_line_, pc_col_ + (off - s_.size())};
    return {pc_line_, pc_col_};
  }

  // The position is taken at the node's first byte, before its content is consumed, which keeps
  // calls to pos_at in increasing offset order.
  std::shared_ptr<Node> make(NodeKind kind, std::size_t at) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->pos = pos_at(at);
    return node;
  }

  // depth counts the enclosing arrays and objects. The first non-whitespace byte picks the parser,
  // and anything else, such as '+' or '.', fails with "expected value".
  Result parse_value(std::size_t depth) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value", i_);
    switch (s_[i_]) {
      case '{': return parse_object(depth);
      case '[': return parse_array(depth);
      case '"': {
        // The node is made at the opening quote, so its position points there.
        auto node = make(NodeKind::String, i_);
        auto text = parse_string();
        // parse_string has already recorded the failure offset, so only the message is carried up.
        if (!text) return std::unexpected(std::move(text.error()));
        node->text = std::move(*text);
        return node;
      }
      case 't': return parse_ident("true", NodeKind::Bool, true);
      case 'f': return parse_ident("false", NodeKind::Bool, false);
      case 'n': return parse_ident("null", NodeKind::Null, false);
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return parse_number();
        return fail("expected value", i_);
    }
  }

  // Matches the word byte by byte, so "tru" fails at the end of the text and "trve" fails at the
  // 'v'. A word followed directly by more text, as in "truex", is left for the caller's
  // trailing-text check.
  Result parse_ident(std::string_view word, NodeKind kind, bool flag) {
    auto node = make(kind, i_);
    node->boolean = flag;
    for (const char c : word) {
      if (at_end()) return fail("EOF while parsing a value", i_);
      if (s_[i_] != c) return fail("expected ident", i_);
      ++i_;
    }
    return node;
  }

  Result parse_array(std::size_t depth) {
    // Nesting more than kJsonNestingLimit containers fails at the opening bracket of the extra
    // level, which bounds the recursion on deeply nested input.
    if (depth + 1 > kJsonNestingLimit) return fail("recursion limit exceeded", i_);
    auto node = make(NodeKind::Seq, i_);
    ++i_;
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list", i_);
    // An empty array is accepted only right after the bracket, so "[]" and "[ ]" parse, while
    // items must be separated by commas.
    if (s_[i_] == ']') {
      ++i_;
      return node;
    }
    for (;;) {
      auto item = parse_value(depth + 1);
      if (!item) return item;
      node->items.push_back(std::move(*item));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list", i_);
      if (s_[i_] == ']') {
        ++i_;
        return node;
      }
      if (s_[i_] != ',') return fail("expected `,` or `]`", i_);
      ++i_;
      skip_ws();
      // A ']' right after a comma, as in "[1,]", is reported as a trailing comma at the bracket;
      // any other bad byte there is caught by parse_value.
      if (!at_end() && s_[i_] == ']') return fail("trailing comma", i_);
    }
  }

  Result parse_object(std::size_t depth) {
    // Objects share the same depth limit as arrays.
    if (depth + 1 > kJsonNestingLimit) return fail("recursion limit exceeded", i_);
    auto node = make(NodeKind::Map, i_);
    ++i_;
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object", i_);
    if (s_[i_] == '}') {
      ++i_;
      return node;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object", i_);
      if (s_[i_] != '"') {
        // A '}' where a key should be counts as a trailing comma only after at least one member,
        // as in {"a":1,}; the empty object was handled above, so "{,}" fails as a non-string key.
        if (s_[i_] == '}' && !node->members.empty()) return fail("trailing comma", i_);
        return fail("key must be a string", i_);
      }
      // Each key gets its own String node with a position, and repeated keys are all kept in
      // members, in document order.
      auto key = make(NodeKind::String, i_);
      auto text = parse_string();
      if (!text) return std::unexpected(std::move(text.error()));
      key->text = std::move(*text);
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object", i_);
      if (s_[i_] != ':') return fail("expected `:`", i_);
      ++i_;
      auto value = parse_value(depth + 1);
      if (!value) return value;
      node->members.emplace_back(std::move(key), std::move(*value));
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object", i_);
      if (s_[i_] == '}') {
        ++i_;
        return node;
      }
      if (s_[i_] != ',') return fail("expected `,` or `}`", i_);
      ++i_;
    }
  }

  // Four hex digits at i_ (after "\u"); -1 when one is not a hex digit,
  // -2 when the text ends first.
  long hex4() {
    // Accumulates the digits most significant first, so "00e9" gives 233. The cursor ends after
    // the last digit read, so an end-of-text error lands just past the text.
    long n = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return -2;
      const char c = s_[i_];
      int d = 0;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      n = n * 16 + d;
      ++i_;
    }
    return n;
  }

  // Encodes a code point as 1 to 4 UTF-8 bytes according to its range; for example, 0xE9 becomes
  // the two bytes 0xC3 0xA9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // At the opening quote; leaves i_ after the closing quote.
  std::expected<std::string, std::string> parse_string() {
    // Builds the decoded text in out. The errors below point at the offending byte, except invalid
    // escapes, which point at their backslash.
    std::string out;
    ++i_;
    for (;;) {
      // Copies a run of printable ASCII bytes with no escapes in one append, then handles the byte
      // that stopped the run.
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return fail("EOF while parsing a string", i_);
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        ++i_;
        return out;
      }
      if (b < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
      // Multi-byte UTF-8 is copied through once utf8_sequence_length accepts the whole sequence; a
      // non-positive length fails at the sequence's first byte.
      if (b >= 0x80) {
        const int len = utf8_sequence_length(s_.substr(i_));
        if (len <= 0) return fail("invalid UTF-8", i_);
        out.append(s_.substr(i_, static_cast<std::size_t>(len)));
        i_ += static_cast<std::size_t>(len);
        continue;
      }
      // An escape.
      const std::size_t esc = i_;
      // esc keeps the backslash's offset, so invalid escapes are reported there rather than at the
      // letter after it.
      ++i_;
      if (at_end()) return fail("EOF while parsing a string", i_);
      const char c = s_[i_++];
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const long n = hex4();
          if (n == -2) return fail("EOF while parsing a string", i_);
          if (n == -1) return fail("invalid escape", esc);
          // A trailing surrogate (DC00-DFFF) may not come first.
          if (n >= 0xDC00 && n <= 0xDFFF) return fail("invalid unicode code point", esc);
          // Any value outside the leading-surrogate range D800-DBFF is a whole code point on its
          // own.
          if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, static_cast<std::uint32_t>(n));
            break;
          }
          // A leading surrogate must be followed by an escaped trailing one.
          if (at_end()) return fail("EOF while parsing a string", i_);
          // The leading surrogate must be followed directly by a backslash and 'u'; any other text
          // fails at the first escape.
          if (s_[i_] != '\\') return fail("lone leading surrogate in hex escape", esc);
          // A string that ends right after that backslash reports its end-of-text error at the end
          // of the text.
          if (i_ + 1 >= s_.size()) return fail("EOF while parsing a string", s_.size());
          if (s_[i_ + 1] != 'u') return fail("lone leading surrogate in hex escape", esc);
          const std::size_t esc2 = i_;
          i_ += 2;
          const long n2 = hex4();
          if (n2 == -2) return fail("EOF while parsing a string", i_);
          if (n2 == -1) return fail("invalid escape", esc2);
          if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape", esc);
          append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(n) - 0xD800) << 10) +
                               (static_cast<std::uint32_t>(n2) - 0xDC00));
          break;
        }
        default: return fail("invalid escape", esc);
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON number grammar by hand, then converts. Plain integers become UInt or Int
  // nodes; everything else, including integers too large for 64 bits, becomes a Float.
  Result parse_number() {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (at_end()) return fail("EOF while parsing a value", i_);
    const std::size_t int_start = i_;
    // A leading zero must stand alone, so "0" and "0.5" parse but "01" fails at the '1'.
    if (s_[i_] == '0') {
      ++i_;
      if (!at_end() && is_digit(s_[i_])) return fail("invalid number", i_);
    } else if (is_digit(s_[i_])) {
      while (!at_end() && is_digit(s_[i_])) ++i_;
    } else {
      return fail("invalid number", i_);
    }
    const std::size_t int_end = i_;
    bool integral = true;
    std::size_t frac_start = i_, frac_end = i_;
    if (!at_end() && s_[i_] == '.') {
      integral = false;
      ++i_;
      frac_start = i_;
      if (at_end()) return fail("EOF while parsing a value", i_);
      // A '.' must be followed by at least one digit, so "1." and "1.e5" fail.
      if (!is_digit(s_[i_])) return fail("invalid number", i_);
      while (!at_end() && is_digit(s_[i_])) ++i_;
      frac_end = i_;
    }
    long long exponent = 0;  // saturated: only its sign and rough size matter
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      bool exp_negative = false;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) exp_negative = s_[i_++] == '-';
      if (at_end()) return fail("EOF while parsing a value", i_);
      if (!is_digit(s_[i_])) return fail("invalid number", i_);
      while (!at_end() && is_digit(s_[i_])) {
        // Digits past a billion are read but not added, so a huge exponent cannot overflow the
        // long long.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[i_] - '0');
        ++i_;
      }
      if (exp_negative) exponent = -exponent;
    }
    // The node starts as a Float positioned at the sign or first digit; the integer paths below
    // change its kind.
    auto node = make(NodeKind::Float, start);
    if (integral) {
      std::uint64_t magnitude = 0;
      // Parses only the integer digits, without the sign. A magnitude beyond the uint64 range
      // makes from_chars fail, and the number falls through to the double path.
      const auto [p, ec] = std::from_chars(s_.data() + int_start, s_.data() + int_end, magnitude);
      (void)p;
      if (ec == std::errc{}) {
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (!negative) {
          node->kind = NodeKind::UInt;
          node->u = magnitude;
          return node;
        }
        // "-0" is no negative integer: it stays the double -0.0.
        if (magnitude != 0 && magnitude <= kMinMagnitude) {
          node->kind = NodeKind::Int;
          node->i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
          return node;
        }
      }
    }
    double d = 0.0;
    // The double is read from the whole token, sign included.
    const auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, d);
    (void)p;
    if (ec == std::errc::result_out_of_range) {
      // Overflow or underflow: the decimal exponent of the first significant
      // digit tells which; underflow reads as a zero of the same sign.
      long long lead = 0;
      // For "1e400", the first significant digit sits at decimal exponent 0, and 0 + 400 >= 0
      // gives the error. For "0.001e-400", two fraction zeros are skipped, so lead is -3, -3 - 400
      // < 0, and the value reads as 0.0.
      std::size_t k = int_start;
      while (k < int_end && s_[k] == '0') ++k;
      if (k < int_end) {
        lead = static_cast<long long>(int_end - k) - 1;
      } else {
        k = frac_start;
        while (k < frac_end && s_[k] == '0') ++k;
        lead = -static_cast<long long>(k - frac_start) - 1;
      }
      if (lead + exponent >= 0) return fail("number out of range", start);
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || !std::isfinite(d)) {
      return fail("number out of range", start);
    }
    node->d = d;
    return node;
  }

  // The text being read, and the cursor's byte offset into it.
  std::string_view s_;
  std::size_t i_ = 0;
  // The cache behind pos_at: the last offset scanned and its line and column.
  std::size_t pc_off_ = 0, pc_line_ = 1, pc_col_ = 1;
  // Offset of the most recent failure, read by parse_json_value_located.
  std::size_t failed_at_ = 0;
};

}  // namespace

std::expected<NodePtr, std::string> parse_json_node(std::string_view text) {
  Reader reader(text);
  auto node = reader.value();
  if (!node) return node;
  reader.skip_ws();
  if (!reader.at_end()) return reader.fail("trailing characters", reader.offset());
  return node;
}

// Parses a leading value and returns it with the offset just past it, leaving any following text,
// whitespace included, to the caller; "1 2" gives offset 1.
std::expected<std::pair<NodePtr, std::size_t>, std::string> parse_json_prefix(std::string_view text) {
  Reader reader(text);
  auto node = reader.value();
  if (!node) return std::unexpected(std::move(node.error()));
  return std::pair{std::move(*node), reader.offset()};
}

// Converting to Json drops node positions and collapses repeated keys.
std::expected<Json, std::string> parse_json_value(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return json_from_node(**node);
}

// Uses the same acceptance rule as parse_json_node, but a failure also carries the byte offset
// where it happened, taken from failed_at.
std::expected<Json, JsonFailure> parse_json_value_located(std::string_view text) {
  Reader reader(text);
  auto node = reader.value();
  if (node) {
    reader.skip_ws();
    if (!reader.at_end()) node = reader.fail("trailing characters", reader.offset());
  }
  if (!node) return std::unexpected(JsonFailure{std::move(node.error()), reader.failed_at()});
  return json_from_node(**node);
}

// Recursively converts a Json value into a Node tree, with one fresh node per value.
NodePtr node_from_json(const Json& value) {
  auto node = std::make_shared<Node>();
  switch (value.type()) {
    // Null and discarded values leave the node as default-constructed.
    case Json::value_t::null:
    case Json::value_t::discarded: break;
    case Json::value_t::boolean:
      node->kind = NodeKind::Bool;
      node->boolean = value.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      node->kind = NodeKind::UInt;
      node->u = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer: {
      // A value built in code may hold a non-negative number as signed.
      const auto i = value.get<std::int64_t>();
      // Non-negative values become UInt, so they match the node the parser builds from the same
      // text.
      if (i < 0) {
        node->kind = NodeKind::Int;
        node->i = i;
      } else {
        node->kind = NodeKind::UInt;
        node->u = static_cast<std::uint64_t>(i);
      }
      break;
    }
    case Json::value_t::number_float:
      node->kind = NodeKind::Float;
      node->d = value.get<double>();
      break;
    case Json::value_t::string:
      node->kind = NodeKind::String;
      node->text = value.get_ref<const Json::string_t&>();
      break;
    case Json::value_t::array:
      node->kind = NodeKind::Seq;
      for (const auto& item : value) node->items.push_back(node_from_json(item));
      break;
    case Json::value_t::object:
      node->kind = NodeKind::Map;
      // Members are added in the Json object's own iteration order, each key as a String node.
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        auto key_node = std::make_shared<Node>();
        key_node->kind = NodeKind::String;
        key_node->text = key;
        node->members.emplace_back(std::move(key_node), node_from_json(item));
      }
      break;
    // Binary data becomes an array of UInt byte values, matching how write_json prints it.
    case Json::value_t::binary:
      node->kind = NodeKind::Seq;
      for (const auto byte : value.get_binary()) {
        auto item = std::make_shared<Node>();
        item->kind = NodeKind::UInt;
        item->u = byte;
        node->items.push_back(std::move(item));
      }
      break;
  }
  return node;
}

// The reverse conversion: Scalar nodes become strings just like String nodes, and Seq and Map
// convert their children recursively.
Json json_from_node(const Node& node) {
  switch (node.kind) {
    case NodeKind::Null: return nullptr;
    case NodeKind::Bool: return node.boolean;
    case NodeKind::UInt: return node.u;
    case NodeKind::Int: return node.i;
    case NodeKind::Float: return node.d;
    case NodeKind::String:
    case NodeKind::Scalar: return node.text;
    case NodeKind::Seq: {
      Json out = Json::array();
      for (const auto& item : node.items) out.push_back(json_from_node(*item));
      return out;
    }
    case NodeKind::Map: {
      Json out = Json::object();
      // Assignment in document order: a repeated key keeps its last value.
      for (const auto& [key, item] : node.members) out[key->text] = json_from_node(*item);
      return out;
    }
  }
  // Reached only for a kind outside the enumeration.
  return nullptr;
}

namespace {

// Writes text as a quoted JSON string. Plain ASCII runs are copied in bulk and valid UTF-8 passes
// through unchanged. Quotes, backslashes and control characters are escaped, and bytes that do not
// form valid UTF-8 are replaced.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Reserves room for the text and the closing quote; escapes may still grow the string further.
  out.reserve(out.size() + text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run of bytes that need no escape in one go.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      // A valid sequence is copied as it is. For an invalid one, the negated length gives how many
      // bytes to skip, and a fixed three-byte sequence is written in their place.
      const int len = utf8_sequence_length(text.substr(i));
      if (len > 0) {
        out.append(text.substr(i, static_cast<std::size_t>(len)));
        i += static_cast<std::size_t>(len);
      } else {
        out += "\xEF\xBF\xBD";
        i += static_cast<std::size_t>(-len);
      }
      continue;
    }
    // Only quote, backslash and control bytes reach this switch; the five common control bytes use
    // short escapes.
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
}

// One walk for both value types; `indent` 0 writes compact text.
template <class J>
void write_json(std::string& out, const J& value, int indent, int level) {
  // Starts a new line indented by indent spaces per depth; it is used only when indent is
  // positive.
  const auto newline = [&](int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  };
  // Scalars are written directly; floats go through fmt_json_double, which the tests show writes 7
  // as 7.0.
  switch (value.type()) {
    case J::value_t::null:
    case J::value_t::discarded: out += "null"; return;
    case J::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case J::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
    case J::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
    case J::value_t::number_float: out += fmt_json_double(value.template get<double>()); return;
    case J::value_t::string: append_quoted(out, value.template get_ref<const typename J::string_t&>()); return;
    // Binary values are written as an array of byte numbers, laid out like any other array.
    case J::value_t::binary: {
      const auto& bytes = value.get_binary();
      out += '[';
      for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k > 0) out += ',';
        if (indent > 0) newline(level + 1);
        out += std::to_string(bytes[k]);
      }
      if (indent > 0 && !bytes.empty()) newline(level);
      out += ']';
      return;
    }
    case J::value_t::array: {
      const auto& items = value.template get_ref<const typename J::array_t&>();
      out += '[';
      bool first = true;
      for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(level + 1);
        write_json(out, item, indent, level + 1);
      }
      // The closing bracket goes on its own line at the parent's level only when something was
      // written, so empty containers stay "[]" and "{}" in both modes.
      if (indent > 0 && !items.empty()) newline(level);
      out += ']';
      return;
    }
    case J::value_t::object: {
      const auto& members = value.template get_ref<const typename J::object_t&>();
      out += '{';
      bool first = true;
      // Members are written in the object's iteration order, which the scoring tests show is
      // sorted by key for Json.
      for (const auto& [key, item] : members) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(level + 1);
        append_quoted(out, key);
        // Pretty mode puts a space after the colon; compact mode puts none.
        out += indent > 0 ? ": " : ":";
        write_json(out, item, indent, level + 1);
      }
      if (indent > 0 && !members.empty()) newline(level);
      out += '}';
      return;
    }
  }
}

// level sets the starting depth, so a pretty fragment lines up when it is placed inside text
// already indented by that many steps.
template <class J>
std::string dump(const J& value, int indent, int level = 0) {
  std::string out;
  write_json(out, value, indent, level);
  return out;
}

}  // namespace

std::string json_compact(const Json& value) { return dump(value, 0); }
std::string json_compact(const OrderedJson& value) { return dump(value, 0); }
// Pretty output indents two spaces per level.
std::string json_pretty(const Json& value, int level) { return dump(value, 2, level); }
std::string json_pretty(const OrderedJson& value, int level) { return dump(value, 2, level); }

// Quotes and escapes a single string, as write_comparator_field does for a hand-built member.
std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace trovant
