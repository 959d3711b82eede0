// trovant-fake-provider: an offline, deterministic demo of the command-provider
// protocol. It is not a model: it reads one request line on stdin and answers
// by fixed rules, so `trovant run --provider trovant-fake-provider` works on any
// machine without network or keys.
//
//   respond  the text after "fake-reply:" in the skill's instructions (to the end
//            of that line), else a fixed reply; an empty `mock_calls` list when
//            the request carries a `mocks` block
//   user     a closing message that ends the conversation
//   judge    boolean: true when every `backticked` term of the criterion occurs
//            in the last assistant message; numeric: the scale's maximum for a
//            non-empty reply, else its minimum
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "format/json.hpp"

namespace trovant {
namespace {

constexpr std::string_view kProgram = "trovant-fake-provider";
constexpr std::string_view kMarker = "fake-reply:";
constexpr std::string_view kFixedReply =
    "This is a canned reply from trovant-fake-provider, an offline demo (not a model).";
constexpr std::string_view kUserReply = "Thanks, that is all I needed.";
constexpr std::string_view kUsage =
    "usage: trovant-fake-provider < request.json\n"
    "\n"
    "An offline demo provider for `trovant run --provider trovant-fake-provider`.\n"
    "It is not a model: it reads one JSON request line on standard input and\n"
    "writes one JSON response object by fixed, deterministic rules.\n";

// A request that breaks the protocol: reported on stderr, exit status 2.
struct BadRequest {
  std::string message;
};

template <class T>
using Answer = std::expected<T, BadRequest>;

std::string text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The text after the first "fake-reply:" up to the end of its line, trimmed.
// The scaffolded skill hides the line inside an HTML comment, so a closing
// "-->" at the end of it is not part of the reply.
std::optional<std::string> fake_reply(std::string_view instructions) {
  const auto at = instructions.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = instructions.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find('\n'));
  rest = trim_ws(rest);
  if (rest.ends_with("-->")) rest = trim_ws(rest.substr(0, rest.size() - 3));
  return std::string(rest);
}

Answer<OrderedJson> respond(const Json& request) {
  std::string instructions;
  if (auto skill = request.find("skill"); skill != request.end() && skill->is_object()) {
    instructions = text_member(*skill, "instructions");
  }
  OrderedJson out = OrderedJson::object();
  out["message"] = fake_reply(instructions).value_or(std::string(kFixedReply));
  // A mock channel is on whenever the block is there, even with null rules;
  // the demo runs no tools, so it saw no call.
  if (request.contains("mocks")) out["mock_calls"] = OrderedJson::array();
  return out;
}

Answer<OrderedJson> user() {
  OrderedJson out = OrderedJson::object();
  out["message"] = std::string(kUserReply);
  out["stop"] = true;
  return out;
}

std::string last_assistant_message(const Json& request) {
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return {};
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (it->is_object() && text_member(*it, "role") == "assistant") return text_member(*it, "content");
  }
  return {};
}

// The terms between pairs of backticks; an unpaired backtick is ignored.
std::vector<std::string_view> backticked_terms(std::string_view criterion) {
  std::vector<std::string_view> terms;
  for (;;) {
    const auto open = criterion.find('`');
    if (open == std::string_view::npos) break;
    const auto close = criterion.find('`', open + 1);
    if (close == std::string_view::npos) break;
    terms.push_back(criterion.substr(open + 1, close - open - 1));
    criterion.remove_prefix(close + 1);
  }
  return terms;
}

Answer<double> bound(const Json& request, std::string_view key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_number()) {
    return std::unexpected(BadRequest{fmt::format("a numeric judge request needs a number `{}`", key)});
  }
  return it->get<double>();
}

Answer<OrderedJson> judge(const Json& request) {
  const std::string kind = text_member(request, "kind");
  const std::string reply = last_assistant_message(request);
  OrderedJson out = OrderedJson::object();
  if (kind == "boolean") {
    const std::string criterion = text_member(request, "criterion");
    std::optional<std::string_view> missing;
    for (auto term : backticked_terms(criterion)) {
      if (reply.find(term) == std::string::npos) {
        missing = term;
        break;
      }
    }
    out["value"] = !missing;
    out["reason"] =
        missing ? fmt::format("demo rule, not a model: `{}` does not occur in the last assistant message", *missing)
                : std::string(
                      "demo rule, not a model: every backticked term of the criterion occurs in the last "
                      "assistant message");
    return out;
  }
  if (kind == "numeric") {
    auto min = bound(request, "min");
    if (!min) return std::unexpected(min.error());
    auto max = bound(request, "max");
    if (!max) return std::unexpected(max.error());
    const bool answered = !is_blank(reply);
    out["value"] = answered ? *max : *min;
    out["reason"] = answered ? "demo rule, not a model: the scale's maximum for a non-empty reply"
                             : "demo rule, not a model: the scale's minimum for an empty reply";
    return out;
  }
  return std::unexpected(BadRequest{fmt::format("unknown judge kind `{}`", kind)});
}

Answer<OrderedJson> answer(std::string_view input) {
  if (is_blank(input)) return std::unexpected(BadRequest{"no request on standard input"});
  auto request = parse_json_value(trim_ws(input));
  if (!request) return std::unexpected(BadRequest{"request is not valid JSON: " + request.error()});
  if (!request->is_object()) return std::unexpected(BadRequest{"request is not a JSON object"});
  const std::string op = text_member(*request, "op");
  if (op == "respond") return respond(*request);
  if (op == "user") return user();
  if (op == "judge") return judge(*request);
  return std::unexpected(BadRequest{fmt::format("unknown op `{}` (expected respond, user or judge)", op)});
}

int run(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 2;
    }
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  // A request is one line of JSON: the same bound as any text trovant reads.
  auto input = read_bounded(STDIN_FILENO);
  if (!input) {
    fmt::print(stderr, "{}: could not read the request: {}\n", kProgram, input.error().display());
    return 2;
  }
  auto reply = answer(utf8_lossy(*input));
  if (!reply) {
    fmt::print(stderr, "{}: {}\n", kProgram, reply.error().message);
    return 2;
  }
  const std::string line = json_compact(*reply) + "\n";
  // A closed stdout is a failed write, never a signal death.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    fmt::print(stderr, "{}: could not write the response\n", kProgram);
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace trovant

int main(int argc, char** argv) {
  trovant::ignore_sigpipe();
  try {
    return trovant::run(argc, argv);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  std::fputs("trovant-fake-provider: out of memory\n", stderr);
  return 2;
}
