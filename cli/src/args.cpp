/*
 * Builds the declarative description of the program's command line and parses an argument vector
 * against it. It can answer with a filled-in command record, a help or version page, or a styled
 * error message. build_cli_command produces a CommandSpec tree of ArgSpec entries. A Parser walks
 * argv left to right and keeps a stack of Levels, one per command entered, each collecting raw
 * string values by argument id. It checks each value as it is recorded, checks required arguments
 * at the end, and then converts the deepest level's values into RunArgs, ValidateArgs, InitArgs or
 * SchemaArgs. Help pages and errors are rendered from the same spec, with colour decided
 * separately for stdout and stderr from a ColorEnvironment snapshot.
 */
#include "args.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace trovant {

// ---------------------------------------------------------------------------
// Definition

namespace {

// Used as the usage path root, in the version line and as the first word of every Level path.
constexpr std::string_view kProgram = "trovant";
// The build passes project(VERSION), so the number is written in one place.
constexpr std::string_view kVersion = TROVANT_VERSION;
constexpr std::string_view kAbout = "The `trovant` command-line tool for testing AI skills.";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// The order matters: the first entry supplies the default --format name, and the order of this
// array is the order of possible values in help and error messages.
constexpr OutputFormat kOutputFormats[] = {OutputFormat::human, OutputFormat::json, OutputFormat::json_stream};
// Listed in the order the schema target's possible values are shown; fill also scans this array to
// map a parsed name back to its enum.
constexpr SchemaTarget kSchemaTargets[] = {SchemaTarget::config, SchemaTarget::report, SchemaTarget::validation,
                                           SchemaTarget::case_, SchemaTarget::error};

// Turns each format in kOutputFormats into its help-facing name and description, keeping the
// array's order.
std::vector<PossibleValue> output_format_values() {
  std::vector<PossibleValue> out;
  for (OutputFormat f : kOutputFormats) out.push_back(output_format_possible_value(f));
  return out;
}

std::vector<PossibleValue> schema_target_values() {
  std::vector<PossibleValue> out;
  for (SchemaTarget t : kSchemaTargets) out.push_back(schema_target_possible_value(t));
  return out;
}

// The default of both --format options: the first format's name, worked out
// once and kept for the life of the process.
const std::string& default_format_name() {
  static const std::string name = output_format_possible_value(kOutputFormats[0]).name;
  return name;
}

// Shared constructor for every ArgSpec: a zero short_name means no short form, and an empty
// long_name together with zero short_name is what the spec treats as a positional argument.
ArgSpec option(std::string id, char short_name, std::string long_name, std::string value_name, ArgValueKind kind,
               std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.kind = kind;
  a.help = std::move(help);
  return a;
}

// Takes the spec by value and returns it marked repeatable, so the argument may be given many
// times and record appends instead of failing on the second use.
ArgSpec repeated(ArgSpec a) {
  a.multiple = true;
  return a;
}

// A positional is just an option with no short or long name; every other field is filled as for an
// option.
ArgSpec positional(std::string id, std::string value_name, ArgValueKind kind, std::string help) {
  return option(std::move(id), 0, "", std::move(value_name), kind, std::move(help));
}

// Built fresh for each subcommand that takes it (run and validate), so each copy owns its possible
// values and default.
ArgSpec format_option() {
  ArgSpec a = option("format", 0, "format", "FORMAT", ArgValueKind::choice, "Output format");
  a.possible_values = output_format_values();
  a.default_value = default_format_name();
  return a;
}

}  // namespace

// Maps an output format to the name the parser matches exactly and the description shown in long
// help; the non-empty descriptions are what make long help differ from short help.
PossibleValue output_format_possible_value(OutputFormat value) {
  switch (value) {
    case OutputFormat::human: return {"human", "A compact, human-readable summary"};
    case OutputFormat::json: return {"json", "The stable machine-readable JSON report (consumed by the plugins)"};
    case OutputFormat::json_stream:
      return {"json-stream",
              "A live NDJSON stream: one `{\"type\":\"event\",\"event\":{\u2026}}` line per tool "
              "event as it happens, then a terminal `{\"type\":\"result\",\"report\":{\u2026}}`. "
              "The SDKs' streaming API consumes this; closing the stream short-circuits the run"};
  }
  // Reached only for an enum value outside the listed cases; returns an empty name and help.
  return {};
}

PossibleValue schema_target_possible_value(SchemaTarget value) {
  switch (value) {
    case SchemaTarget::config:
      return {"config", "Full run configuration, shared by YAML, environment and SDK overrides"};
    case SchemaTarget::report: return {"report", "The `trovant run --format json` report"};
    case SchemaTarget::validation: return {"validation", "The `trovant validate --format json` report"};
    case SchemaTarget::case_:
      return {"case",
              "The test-case **input** (one `--case-json` object / YAML case file): the shape the "
              "SDKs' generated case models are built from"};
    case SchemaTarget::error:
      return {"error",
              "The structured error emitted on `--format json` when a run cannot produce a report "
              "(the shape the SDKs parse for a failure's `kind`)"};
  }
  return {};
}

// Appends run's arguments in order; that order is the order of rows in help and, for positionals,
// the order take_positional fills them, with the repeatable paths absorbing every positional word.
void augment_run_args(CommandSpec& run) {
  using K = ArgValueKind;
  auto& a = run.args;
  a.push_back(repeated(option("settings", 0, "set", "PATH=JSON", K::text,
                              "Ordered config patches: dotted.path=<JSON-value> (repeatable)")));
  a.push_back(repeated(positional("paths", "PATH", K::path, "Test-case YAML files, or directories containing them")));
  a.push_back(
      repeated(option("case_json", 0, "case-json", "FILE", K::path,
                      "Fully-specified test case(s) as a JSON file \u2014 a single case object or an array, the "
                      "shape the language SDKs emit for a case built in code (see `docs/schema.md`). Unlike a "
                      "YAML `PATH`, `skill` paths inside resolve relative to the working directory. Repeatable, "
                      "and combines with any positional YAML `PATH`s")));
  a.push_back(repeated(option("platforms", 'p', "platform", "PLATFORM", K::text,
                              "Harness platform(s) to run on (repeatable; overrides config)")));
  a.push_back(
      repeated(option("models", 'm', "model", "MODEL", K::text, "Model(s) to run on (repeatable; overrides config)")));
  a.push_back(option("provider", 0, "provider", "CMD", K::text,
                     "Use a custom provider command (JSON-lines protocol) instead of velorig. "
                     "Whitespace-split into argv, e.g. `--provider \"python3 provider.py\"`"));
  a.push_back(option("velorig_bin", 0, "velorig-bin", "PATH", K::text,
                     "Path to the velorig binary (velorig provider only; overrides config)"));
  a.push_back(option("judge_harness", 0, "judge-harness", "ID", K::text,
                     "Harness used for evals and the simulated user (velorig provider only)"));
  a.push_back(option("timeout", 0, "timeout", "SECS", K::u64, "Per-call timeout in seconds (velorig provider only)"));
  a.push_back(option("judge_model", 0, "judge-model", "MODEL", K::text,
                     "Model used for evals and the simulated user (overrides config)"));
  a.push_back(option("max_turns", 0, "max-turns", "N", K::u32,
                     "Cap on assistant turns for multi-turn cases (overrides config)"));
  a.push_back(option("mocks", 0, "mocks", "FILE", K::path,
                     "Mock/spy declarations (a YAML/JSON list, same shape as a case's `mocks` "
                     "block) applied to every case, before the case's own \u2014 first match wins. "
                     "This is how the SDKs deliver code-level mocks"));
  // An empty value name together with kind none makes this a flag; when seen it is recorded as the
  // string "true", and fill only checks whether it is present.
  a.push_back(option("spy", 0, "spy", "", K::none,
                     "Record every tool call through the mock/spy channel even for cases with no "
                     "`mocks`, so the report carries `mock_calls` (how SDK spies observe)"));
  // Put last, so --format is the final run option before the implicit help row.
  a.push_back(format_option());
}

// Builds the whole command tree from scratch on each call; the Parser calls it once per parse and
// then edits its own copy.
CommandSpec build_cli_command() {
  using K = ArgValueKind;
  CommandSpec top;
  top.name = std::string(kProgram);
  top.about = std::string(kAbout);
  top.version = std::string(kVersion);
  // With this set, finish reports an error if parsing ends at the top level without entering a
  // subcommand.
  top.subcommand_required = true;
  top.help_subcommand = true;
  ArgSpec config = option("config", 0, "config", "FILE", K::path,
                          "Config file. Defaults to `trovant.yaml` in the working directory if it "
                          "exists; otherwise built-in defaults are used");
  // Marked global, so the Parser constructor copies it into every subcommand and --config is
  // accepted both before and after the subcommand name.
  config.global = true;
  top.args.push_back(std::move(config));

  CommandSpec run;
  run.name = "run";
  run.about = "Run test cases against a skill and score the transcripts";
  augment_run_args(run);

  CommandSpec validate;
  validate.name = "validate";
  validate.about = "Validate one or more skill definitions (a skill dir, or a folder of them)";
  ArgSpec paths =
      repeated(positional("paths", "PATH", K::path, "Skill directories, or folders containing skill directories"));
  // Required, so `validate` with no paths fails in finish with the missing-argument list showing
  // "<PATH>...".
  paths.required = true;
  validate.args.push_back(std::move(paths));
  validate.args.push_back(format_option());

  CommandSpec init;
  init.name = "init";
  init.about = "Scaffold a starter project: a config, an example skill, and a case";
  ArgSpec dir = positional("dir", "DIR", K::path, "Directory to scaffold into (default: the current directory)");
  // The default is only shown in help; it is never recorded as a value, and fill applies the same
  // "." through value_or when no DIR is given.
  dir.default_value = ".";
  init.args.push_back(std::move(dir));

  CommandSpec schema;
  schema.name = "schema";
  schema.about = "Print the JSON Schema for a machine-readable output (the SDK contract)";
  // A choice kind, so check_value rejects any word that is not exactly one of the schema target
  // names.
  ArgSpec target = positional("target", "TARGET", K::choice, "Which output contract to describe");
  target.required = true;
  target.possible_values = schema_target_values();
  schema.args.push_back(std::move(target));

  top.subcommands.push_back(std::move(run));
  top.subcommands.push_back(std::move(validate));
  top.subcommands.push_back(std::move(init));
  top.subcommands.push_back(std::move(schema));
  return top;
}

// ---------------------------------------------------------------------------
// Colour

namespace {

// Treats a variable that is set but empty like one that is absent, so NO_COLOR= with no value does
// not disable colour.
bool set_and_not_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

bool use_color(const ColorEnvironment& env, CliStream stream) {
  // NO_COLOR wins over everything; CLICOLOR_FORCE colours even a pipe;
  // CLICOLOR=0 turns colour off; otherwise a terminal gets colour when TERM
  // names a capable one, CLICOLOR asks for it, or a CI service is detected.
  if (set_and_not_empty(env.no_color)) return false;
  // CLICOLOR_FORCE=0 does not force colour; the check then falls through to the later rules.
  if (set_and_not_empty(env.clicolor_force) && *env.clicolor_force != "0") return true;
  if (env.clicolor && *env.clicolor == "0") return false;
  // Only the stream the output is going to counts, so help on stdout and errors on stderr can
  // differ when one of them is redirected.
  bool terminal = stream == CliStream::standard_output ? env.stdout_is_terminal : env.stderr_is_terminal;
  if (!terminal) return false;
  bool term_ok = set_and_not_empty(env.term) && *env.term != "dumb";
  bool clicolor_on = set_and_not_empty(env.clicolor);
  // TERM=dumb alone gives no colour, but a set CLICOLOR or any CI variable still turns it on for a
  // terminal; a pipe never reaches this line unless forced.
  return term_ok || clicolor_on || env.ci.has_value();
}

// Takes a one-time snapshot of the process environment and terminal state, so use_color itself
// stays a pure function of its input.
ColorEnvironment color_environment_from_process() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  ColorEnvironment env;
  // isatty returns 1 only for a terminal, and 0 for a pipe, a file or a closed descriptor.
  env.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  env.stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;
  env.clicolor = get("CLICOLOR");
  env.no_color = get("NO_COLOR");
  env.clicolor_force = get("CLICOLOR_FORCE");
  env.term = get("TERM");
  env.ci = get("CI");
  return env;
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

// Either wraps text in a terminal escape sequence plus a reset sequence, or returns it unchanged
// when colour is off; the Parser holds one Style for each output stream.
struct Style {
  bool on = false;

  std::string wrap(std::string_view code, std::string_view s) const {
    if (!on) return std::string(s);
    return fmt::format("{}{}\x1b[0m", code, s);
  }
  std::string header(std::string_view s) const { return wrap("\x1b[1m\x1b[4m", s); }
  std::string literal(std::string_view s) const { return wrap("\x1b[1m", s); }
  std::string error(std::string_view s) const { return wrap("\x1b[1m\x1b[31m", s); }
  std::string invalid(std::string_view s) const { return wrap("\x1b[33m", s); }
  std::string valid(std::string_view s) const { return wrap("\x1b[32m", s); }
};

// The help row for -h/--help is synthesised for every command, not stored in the spec; its text
// names the other form only when long and short help actually differ.
ArgSpec help_flag(bool long_differs, bool long_form) {
  std::string text = "Print help";
  if (long_differs) {
    text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  }
  return option("help", 'h', "help", "", ArgValueKind::none, std::move(text));
}

ArgSpec version_flag() { return option("version", 'V', "version", "", ArgValueKind::none, "Print version"); }

// The help page of the `help` subcommand itself.
CommandSpec help_command_spec() {
  // Gives `help` a page of its own and a usage line for errors raised while its arguments are
  // being read; it is not one of the top command's subcommands.
  CommandSpec help;
  help.name = "help";
  help.about = std::string(kHelpCommandAbout);
  help.args.push_back(
      repeated(positional("commands", "COMMAND", ArgValueKind::text, "Print help for the subcommand(s)")));
  return help;
}

// The form used in help rows and usage: "<PATH>...", "[DIR]".
std::string positional_form(const ArgSpec& a) {
  // Example: validate's required repeatable paths render "<PATH>...", run's optional ones
  // "[PATH]...", and init's single dir "[DIR]".
  std::string s = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
  if (a.multiple) s += "...";
  return s;
}

// How errors name an argument: "--format <FORMAT>", "--spy", "<TARGET>".
std::string arg_display(const ArgSpec& a) {
  // Positionals always use angle brackets here, even optional ones, unlike positional_form.
  if (a.positional()) {
    std::string s = fmt::format("<{}>", a.value_name);
    if (a.multiple) s += "...";
    return s;
  }
  // The long name is preferred, so a spec with both short and long names is shown as --long; a
  // value placeholder is added only for value-taking kinds.
  std::string s = a.long_name.empty() ? fmt::format("-{}", a.short_name) : fmt::format("--{}", a.long_name);
  if (a.kind != ArgValueKind::none) s += fmt::format(" <{}>", a.value_name);
  return s;
}

std::string join_names(const std::vector<PossibleValue>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += v.name;
  }
  return out;
}

// Long help shows extra content only where an argument's possible values carry descriptions; for
// commands without such values, top and init here, --help prints the same page as -h.
bool long_help_differs(const CommandSpec& cmd) {
  return std::ranges::any_of(cmd.args, [](const ArgSpec& a) {
    return std::ranges::any_of(a.possible_values, [](const auto& v) { return !v.help.empty(); });
  });
}

// Lists only positionals after "[OPTIONS]"; options are summarised by that word and shown in full
// in the Options section.
std::string usage_text(const CommandSpec& cmd, std::string_view path, const Style& st) {
  std::string out = st.literal(path) + " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (a.positional()) out += " " + positional_form(a);
  }
  // The top command requires a subcommand, so its usage ends in " <COMMAND>".
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// One help line: the left column in a plain and a styled copy, plus either the argument it
// describes or, for command rows, the about text.
struct Row {
  std::string left_plain;
  std::string left_styled;
  const ArgSpec* arg = nullptr;
  std::string text;  // commands' about text
};

// Padding is computed from left_plain, because left_styled may hold escape bytes that take no
// screen width.
Row arg_row(const ArgSpec& a, const Style& st) {
  Row r;
  r.arg = &a;
  if (a.positional()) {
    r.left_plain = positional_form(a);
    r.left_styled = st.literal(r.left_plain);
    return r;
  }
  // Four spaces stand in for the "-x, " prefix, so long names line up whether or not a short form
  // exists.
  std::string names = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : "    ";
  std::string styled = a.short_name != 0 ? fmt::format("{}, ", st.literal(fmt::format("-{}", a.short_name))) : "    ";
  names += "--" + a.long_name;
  styled += st.literal("--" + a.long_name);
  if (a.kind != ArgValueKind::none) {
    names += fmt::format(" <{}>", a.value_name);
    styled += fmt::format(" <{}>", a.value_name);
  }
  r.left_plain = std::move(names);
  r.left_styled = std::move(styled);
  return r;
}

// Short-form right column: help text, then "[default: …]" and "[possible values: a, b, c]" when
// present.
std::string short_arg_text(const ArgSpec& a) {
  std::string text = a.help;
  if (a.default_value) text += fmt::format(" [default: {}]", *a.default_value);
  if (!a.possible_values.empty()) {
    text += fmt::format(" [possible values: {}]", join_names(a.possible_values));
  }
  return text;
}

// Ten spaces: the indent for description lines under a long-form row.
constexpr std::string_view kLongIndent = "          ";

// Long-form block: help on its own line, then one line per possible value with its description,
// then the default, each part set apart by a blank line.
std::string long_arg_block(const ArgSpec& a) {
  std::string out = fmt::format("{}{}\n", kLongIndent, a.help);
  if (!a.possible_values.empty()) {
    std::size_t width = 0;
    // Width is the longest name plus one for the colon. Example: output formats give "json-stream"
    // (11 chars) so width 12, and "human:" (6 chars) is padded with 6 spaces before its
    // description.
    for (const auto& v : a.possible_values) width = std::max(width, v.name.size() + 1);
    out += fmt::format("\n{}Possible values:\n", kLongIndent);
    for (const auto& v : a.possible_values) {
      std::string label = v.name + ":";
      if (v.help.empty()) {
        out += fmt::format("{}- {}\n", kLongIndent, v.name);
      } else {
        out += fmt::format("{}- {}{} {}\n", kLongIndent, label, std::string(width - label.size(), ' '), v.help);
      }
    }
  }
  if (a.default_value) out += fmt::format("\n{}[default: {}]\n", kLongIndent, *a.default_value);
  return out;
}

// Renders one titled section; in short form rows are aligned on the widest left column, in long
// form each argument row becomes a heading followed by its block.
std::string render_section(std::string_view title, const std::vector<Row>& rows, bool long_form, const Style& st) {
  std::string out = st.header(title) + "\n";
  std::size_t width = 0;
  // Example: with left columns "-p, --platform <PLATFORM>" (25) and "    --spy" (9), width is 25
  // and the --spy row gets 16 pad spaces plus the two-space gap.
  for (const auto& r : rows) width = std::max(width, r.left_plain.size());
  bool first = true;
  for (const auto& r : rows) {
    // Command rows have no arg and always take the short layout even when long_form is set.
    if (long_form && r.arg != nullptr) {
      if (!first) out += "\n";
      out += fmt::format("  {}\n{}", r.left_styled, long_arg_block(*r.arg));
    } else {
      std::string text = r.arg != nullptr ? short_arg_text(*r.arg) : r.text;
      // The padding is width minus the plain length, never negative because width is the maximum
      // over these same rows.
      out += fmt::format("  {}{}  {}\n", r.left_styled, std::string(width - r.left_plain.size(), ' '), text);
    }
    first = false;
  }
  return out;
}

// Assembles the page as about, usage, Commands, Arguments and Options; the Commands and Arguments
// sections are left out when empty, and Options is always present because of the help row.
std::string render_help(const CommandSpec& cmd, std::string_view path, bool long_form, const Style& st) {
  // Commands without enumerated values have one help form only.
  bool differs = long_help_differs(cmd);
  // Narrows a requested long form to short form when it would show nothing extra, so the help
  // flag's text and the layout agree.
  long_form = long_form && differs;

  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += fmt::format("{} {}\n", st.header("Usage:"), usage_text(cmd, path, st));

  if (!cmd.subcommands.empty()) {
    std::vector<Row> rows;
    auto add = [&](std::string_view name, std::string_view about) {
      Row r;
      r.left_plain = std::string(name);
      r.left_styled = st.literal(name);
      r.text = std::string(about);
      rows.push_back(std::move(r));
    };
    for (const auto& sub : cmd.subcommands) add(sub.name, sub.about);
    // The `help` pseudo-subcommand is listed here but never stored in subcommands; take_positional
    // and help_subcommand recognise it separately.
    if (cmd.help_subcommand) add("help", kHelpCommandAbout);
    out += "\n" + render_section("Commands:", rows, false, st);
  }

  std::vector<Row> positionals;
  for (const auto& a : cmd.args) {
    if (a.positional()) positionals.push_back(arg_row(a, st));
  }
  if (!positionals.empty()) out += "\n" + render_section("Arguments:", positionals, long_form, st);

  // The help and version rows must stay alive until render_section is done, since each Row holds a
  // pointer to its ArgSpec.
  ArgSpec help = help_flag(differs, long_form);
  ArgSpec version = version_flag();
  std::vector<Row> options;
  for (const auto& a : cmd.args) {
    if (!a.positional()) options.push_back(arg_row(a, st));
  }
  options.push_back(arg_row(help, st));
  // Only commands with a version get a -V/--version row; in this spec that is the top command
  // alone.
  if (cmd.version) options.push_back(arg_row(version, st));
  out += "\n" + render_section("Options:", options, long_form, st);
  return out;
}

// ---------------------------------------------------------------------------
// Suggestions

// Optimal string alignment distance: edits with adjacent transpositions.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // A full (len(a)+1) by (len(b)+1) table; the first row and column hold the cost of building
  // either prefix from nothing.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Counts swapping two adjacent characters as one edit. Example: "fromat" against "format"
      // gives 1 here instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The closest candidate within a third of its length (at least one edit);
// ties go to the earlier candidate.
std::optional<std::string> similar(std::string_view input, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const auto& name : names) {
    std::size_t dist = edit_distance(input, name);
    // The limit scales with the candidate, not the input. Example: for "format" (6 chars) the
    // limit is 2, so "--fromat" suggests "--format"; for "spy" the limit is 1.
    std::size_t limit = std::max<std::size_t>(1, name.size() / 3);
    if (dist <= limit && (!best || dist < best_distance)) {
      best = name;
      best_distance = dist;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Parser

struct Level {
  // Points into top_ or at the static help spec, both of which outlive the Parser's use of the
  // Level.
  const CommandSpec* cmd = nullptr;
  std::string path;  // "trovant", "trovant run"
  // Raw strings keyed by ArgSpec id, in the order given; a flag stores "true". Defaults are never
  // stored here.
  std::map<std::string, std::vector<std::string>> values;
};

// An error before rendering: the message (its pieces styled already) and zero or more tips, each
// printed on its own line by error().
struct Failure {
  std::string message;  // already styled
  std::vector<std::string> tips;
};

std::string single_quoted(std::string_view s) { return fmt::format("'{}'", s); }

// Accepts only an optional leading '+' followed by ASCII digits; a sign, space or empty string is
// rejected with the matching reason text, and the result is capped at max.
std::optional<std::uint64_t> parse_digits(std::string_view s, std::uint64_t max, std::string& reason) {
  if (s.empty()) {
    reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    reason = "invalid digit found in string";
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that value*10+d cannot pass max. Example for u32: after
    // "429496729", d=6 gives (4294967295-6)/10 = 429496728, which is less than the value, so
    // "4294967296" is refused.
    if (value > (max - d) / 10) {
      reason = "number too large to fit in target type";
      return std::nullopt;
    }
    value = value * 10 + d;
  }
  return value;
}

// The upper bound for each numeric kind; any kind other than u32 gets the full 64-bit range.
std::uint64_t max_of(ArgValueKind kind) { return kind == ArgValueKind::u32 ? 0xFFFFFFFFull : 0xFFFFFFFFFFFFFFFFull; }

// One parse per instance: it owns a copy of the command tree, a cursor into argv and the stack of
// levels entered. Every parse step returns either nothing to continue or a finished outcome that
// stops the walk.
class Parser {
 public:
  // Holds argv only as a view, so the caller's strings must outlive parse(); parse_cli keeps them
  // alive for the call.
  Parser(std::span<const std::string> argv, const ColorEnvironment& env)
      : argv_(argv),
        out_style_{use_color(env, CliStream::standard_output)},
        err_style_{use_color(env, CliStream::standard_error)} {
    // Copies each global top-level argument into each subcommand, so the subcommand spec can find
    // and list it; a value given after the subcommand is stored in that subcommand's level.
    top_ = build_cli_command();
    // Global arguments are accepted, and listed, on every subcommand.
    for (auto& sub : top_.subcommands) {
      for (const auto& a : top_.args) {
        if (a.global) sub.args.push_back(a);
      }
    }
  }

  // argv_[0] is the program name and is never parsed; parsing starts at index 1.
  ParseOutcome parse() {
    // With no arguments at all, the top-level short help goes to stderr through the error style,
    // and its numeric field is 0 rather than the 2 used for errors.
    if (argv_.size() <= 1) {
      return CliDisplay{CliDisplayKind::help_on_no_arguments, CliStream::standard_error, 0,
                        render_help(top_, kProgram, false, err_style_)};
    }
    // Options are always looked up in the deepest level, so one written before the subcommand name
    // must belong to the top command; `trovant --format json run` fails as unexpected.
    levels_.push_back(Level{&top_, std::string(kProgram), {}});
    // Set once "--" is seen and never cleared; the "--" itself is not recorded.
    bool only_positional = false;
    for (i_ = 1; i_ < argv_.size(); ++i_) {
      const std::string& arg = argv_[i_];
      std::optional<ParseOutcome> step;
      if (only_positional) {
        step = take_positional(arg, true);
      } else if (arg == "--") {
        only_positional = true;
      } else if (arg.starts_with("--")) {
        step = take_long(arg);
      } else if (arg.size() > 1 && arg.front() == '-') {
        step = take_short(arg);
      } else {
        step = take_positional(arg);
      }
      // Any outcome here (help, version or an error) ends the parse at once, and later arguments
      // are ignored.
      if (step) return std::move(*step);
    }
    return finish();
  }

 private:
  // The innermost command entered so far; levels_ is never empty once parse has started.
  Level& level() { return levels_.back(); }

  // Every error is shown with the usage of the current level, so the same mistake prints a
  // different usage line before and after the subcommand name.
  CliDisplay error(const Failure& f) {
    const Level& lv = levels_.back();
    std::string text = fmt::format("{} {}\n", err_style_.error("error:"), f.message);
    for (const auto& tip : f.tips) {
      text += fmt::format("\n  {} {}\n", err_style_.valid("tip:"), tip);
    }
    text += fmt::format("\n{} {}\n\nFor more information, try '{}'.\n", err_style_.header("Usage:"),
                        usage_text(*lv.cmd, lv.path, err_style_), err_style_.literal("--help"));
    return CliDisplay{CliDisplayKind::error, CliStream::standard_error, 2, std::move(text)};
  }

  // Help requested with -h, --help or the help subcommand goes to stdout with the output style;
  // only the no-arguments case uses stderr.
  CliDisplay help(const CommandSpec& cmd, std::string_view path, bool long_form) {
    return CliDisplay{CliDisplayKind::help, CliStream::standard_output, 0,
                      render_help(cmd, path, long_form, out_style_)};
  }

  // The version line uses the compiled-in constants and does not depend on the level.
  CliDisplay version() {
    return CliDisplay{CliDisplayKind::version, CliStream::standard_output, 0,
                      fmt::format("{} {}\n", kProgram, kVersion)};
  }

  // Skips positionals so an empty name can never match one; only the current level's arguments are
  // searched.
  const ArgSpec* find_long(std::string_view name) const {
    for (const auto& a : levels_.back().cmd->args) {
      if (!a.positional() && a.long_name == name) return &a;
    }
    return nullptr;
  }

  // Positionals have short_name 0, and the caller never passes 0 because it skips the leading '-'.
  const ArgSpec* find_short(char c) const {
    for (const auto& a : levels_.back().cmd->args) {
      if (a.short_name == c) return &a;
    }
    return nullptr;
  }

  // True only for commands that declare at least one positional argument.
  bool takes_positionals() const {
    return std::ranges::any_of(levels_.back().cmd->args, [](const ArgSpec& a) { return a.positional(); });
  }

  // long_name is supplied only for a "--name" form; then a close long option (help and version
  // included) is offered and the positional hint is skipped.
  Failure unknown_argument(std::string_view shown, std::optional<std::string_view> long_name) {
    Failure f{fmt::format("unexpected argument {} found", err_style_.invalid(single_quoted(shown))), {}};
    if (long_name) {
      std::vector<std::string> names;
      for (const auto& a : level().cmd->args) {
        if (!a.positional()) names.push_back(a.long_name);
      }
      names.push_back("help");
      if (level().cmd->version) names.push_back("version");
      if (auto near = similar(*long_name, names)) {
        f.tips.push_back(fmt::format("a similar argument exists: {}", err_style_.valid(single_quoted("--" + *near))));
        return f;
      }
    }
    // Example: `trovant run -x` has positionals, so the tip suggests "-- -x"; at the top level no
    // such tip appears.
    if (takes_positionals()) {
      f.tips.push_back(fmt::format("to pass {} as a value, use {}", err_style_.invalid(single_quoted(shown)),
                                   err_style_.valid(single_quoted(fmt::format("-- {}", shown)))));
    }
    return f;
  }

  Failure invalid_utf8() { return Failure{"invalid UTF-8 was detected in one or more arguments", {}}; }

  // Checks one value against its argument's type; nothing when it is fine.
  std::optional<Failure> check_value(const ArgSpec& a, const std::string& value) {
    // Path values skip all checks, including UTF-8, so any byte string may be given as a file
    // name.
    if (a.kind == ArgValueKind::path) return std::nullopt;
    if (!is_valid_utf8(value)) return invalid_utf8();
    std::string shown = err_style_.invalid(single_quoted(value));
    std::string arg = err_style_.literal(single_quoted(arg_display(a)));
    switch (a.kind) {
      case ArgValueKind::u64:
      case ArgValueKind::u32: {
        std::string reason;
        if (!parse_digits(value, max_of(a.kind), reason)) {
          return Failure{fmt::format("invalid value {} for {}: {}", shown, arg, reason), {}};
        }
        return std::nullopt;
      }
      case ArgValueKind::choice: {
        std::vector<std::string> names;
        for (const auto& v : a.possible_values) {
          // Matching is exact and case-sensitive; "JSON" is not accepted for --format.
          if (v.name == value) return std::nullopt;
          names.push_back(v.name);
        }
        std::vector<std::string> styled;
        for (const auto& n : names) styled.push_back(err_style_.valid(n));
        Failure f{fmt::format("invalid value {} for {}\n  [possible values: {}]", shown, arg, fmt::join(styled, ", ")),
                  {}};
        // Example: "jsn" against "json" (limit 1) is one edit away, so the tip offers 'json'.
        if (auto near = similar(value, names)) {
          f.tips.push_back(fmt::format("a similar value exists: {}", err_style_.valid(single_quoted(*near))));
        }
        return f;
      }
      default: return std::nullopt;
    }
  }

  // Stores one value under the argument's id after checking repetition and type; the first failure
  // wins, so a repeated invalid value reports the repetition.
  std::optional<Failure> record(const ArgSpec& a, std::string value) {
    auto& slot = level().values[a.id];
    // A non-repeatable argument given twice fails even with the same value; the earlier value is
    // kept and parsing stops.
    if (!a.multiple && !slot.empty()) {
      return Failure{fmt::format("the argument {} cannot be used multiple times",
                                 err_style_.literal(single_quoted(arg_display(a)))),
                     {}};
    }
    // Flags store the fixed "true", which needs no type check.
    if (a.kind != ArgValueKind::none) {
      if (auto f = check_value(a, value)) return f;
    }
    slot.push_back(std::move(value));
    return std::nullopt;
  }

  // For choice arguments the message also lists the allowed names, matching the invalid-value
  // error.
  Failure missing_value(const ArgSpec& a) {
    Failure f{fmt::format("a value is required for {} but none was supplied",
                          err_style_.literal(single_quoted(arg_display(a)))),
              {}};
    if (!a.possible_values.empty()) {
      std::vector<std::string> styled;
      for (const auto& v : a.possible_values) styled.push_back(err_style_.valid(v.name));
      f.message += fmt::format("\n  [possible values: {}]", fmt::join(styled, ", "));
    }
    return f;
  }

  // The value of an option given apart: the next argument, unless that one is
  // itself an option (then the value is missing).
  std::optional<std::string> next_value() {
    // Nothing left in argv means the value is missing.
    if (i_ + 1 >= argv_.size()) return std::nullopt;
    const std::string& next = argv_[i_ + 1];
    // Anything of two or more characters starting with '-' counts as an option, so "-5" or "-x" is
    // never taken as a value here, while a lone "-" is.
    if (next.size() > 1 && next.front() == '-') return std::nullopt;
    ++i_;
    return next;
  }

  // Handles "--name", "--name=value" and "--name value"; help and version are recognised even
  // though they have no spec in the command.
  std::optional<ParseOutcome> take_long(const std::string& arg) {
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> attached;
    std::string_view name = body;
    // Only the first '=' splits, so "--set a.b=1" style values may themselves hold '=' when
    // attached: "--set=a.b=1" gives the value "a.b=1".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      attached = std::string(body.substr(eq + 1));
    }
    // A non-UTF-8 name is echoed lossily and gets no suggestion, since it cannot be compared with
    // the spec's names.
    if (!is_valid_utf8(name)) return error(unknown_argument(utf8_lossy(arg), std::nullopt));

    const ArgSpec* a = find_long(name);
    bool is_help = name == "help";
    // --version is an error on levels without a version, which here means every subcommand.
    bool is_version = name == "version" && level().cmd->version.has_value();
    if (a == nullptr && !is_help && !is_version) {
      // With an attached value only "--name" is echoed, so the value is kept out of the
      // unknown-argument message.
      std::string shown = attached ? fmt::format("--{}", name) : arg;
      return error(unknown_argument(shown, name));
    }
    if (a == nullptr || a->kind == ArgValueKind::none) {
      if (attached) {
        return error(Failure{fmt::format("unexpected value {} for {} found; no more were expected",
                                         err_style_.invalid(single_quoted(utf8_lossy(*attached))),
                                         err_style_.literal(single_quoted(fmt::format("--{}", name)))),
                             {}});
      }
      // --help gives the long form; render_help narrows it to short when nothing extra would show.
      if (is_help) return help(*level().cmd, level().path, true);
      if (is_version) return version();
      if (auto f = record(*a, "true")) return error(*f);
      return std::nullopt;
    }
    // An attached value, even an empty one from "--format=", is used as is; only without '=' is
    // the next argument consumed.
    std::optional<std::string> value = attached ? attached : next_value();
    if (!value) return error(missing_value(*a));
    if (auto f = record(*a, std::move(*value))) return error(*f);
    return std::nullopt;
  }

  // Walks a cluster such as "-hp" letter by letter; value-taking letters end the cluster, since
  // the rest of the word or the next argument is the value.
  std::optional<ParseOutcome> take_short(const std::string& arg) {
    for (std::size_t j = 1; j < arg.size(); ++j) {
      char c = arg[j];
      // A byte of 0x80 or more is part of a multi-byte character, which no short name can be, so
      // the whole argument is reported.
      if (static_cast<unsigned char>(c) >= 0x80) {
        return error(unknown_argument(utf8_lossy(arg), std::nullopt));
      }
      // -h wins wherever it appears in a cluster before a value-taking letter and is accepted on
      // every level, giving short help.
      if (c == 'h') return help(*level().cmd, level().path, false);
      if (c == 'V' && level().cmd->version) return version();
      const ArgSpec* a = find_short(c);
      if (a == nullptr) {
        return error(unknown_argument(fmt::format("-{}", c), std::nullopt));
      }
      if (a->kind == ArgValueKind::none) {
        if (auto f = record(*a, "true")) return error(*f);
        continue;
      }
      // The value sits right behind the letter ("-pcodex", also "-p=codex"),
      // or is the next argument.
      std::string rest = arg.substr(j + 1);
      // Strips a single '=' so "-p=codex" and "-pcodex" give the same value; "-p=" gives an empty
      // value.
      if (rest.starts_with('=')) rest.erase(0, 1);
      std::optional<std::string> value;
      // Checks the original word, not rest, so a trailing "-p=" still counts as attached.
      if (j + 1 < arg.size()) {
        value = std::move(rest);
      } else {
        value = next_value();
      }
      if (!value) return error(missing_value(*a));
      if (auto f = record(*a, std::move(*value))) return error(*f);
      // The value took the rest of the word, so no letters are left to read as flags.
      return std::nullopt;
    }
    return std::nullopt;
  }

  // After "--" every argument is a value, so it cannot name a subcommand.
  std::optional<ParseOutcome> take_positional(const std::string& arg, bool after_escape = false) {
    const CommandSpec& cmd = *level().cmd;
    // On a command with subcommands every non-option word must name one; such commands take no
    // positional values of their own.
    if (!cmd.subcommands.empty() && !after_escape) {
      // `help` takes over the remaining arguments and always ends the parse with help or an error.
      if (cmd.help_subcommand && arg == "help") return help_subcommand();
      for (const auto& sub : cmd.subcommands) {
        if (sub.name == arg) {
          // Entering a subcommand pushes a Level; the path grows word by word, e.g. "trovant run",
          // and later options are looked up there.
          levels_.push_back(Level{&sub, fmt::format("{} {}", level().path, sub.name), {}});
          return std::nullopt;
        }
      }
      return error(unrecognized_subcommand(cmd, arg));
    }
    // Positionals are filled in declaration order: a single one is skipped once it holds a value,
    // and a repeatable one takes every later word.
    for (const auto& a : cmd.args) {
      if (!a.positional()) continue;
      auto it = level().values.find(a.id);
      // Example: for init the first word fills dir, and a second word finds no free positional and
      // falls through to the error below.
      if (!a.multiple && it != level().values.end() && !it->second.empty()) continue;
      if (auto f = record(a, arg)) return error(*f);
      return std::nullopt;
    }
    // The command has no positional left free to take this word, and no tip is offered.
    Failure f{fmt::format("unexpected argument {} found", err_style_.invalid(single_quoted(utf8_lossy(arg)))), {}};
    return error(f);
  }

  Failure unrecognized_subcommand(const CommandSpec& cmd, const std::string& arg) {
    Failure f{fmt::format("unrecognized subcommand {}", err_style_.invalid(single_quoted(utf8_lossy(arg)))), {}};
    std::vector<std::string> names;
    for (const auto& sub : cmd.subcommands) names.push_back(sub.name);
    if (cmd.help_subcommand) names.push_back("help");
    if (auto near = similar(arg, names)) {
      f.tips.push_back(fmt::format("a similar subcommand exists: {}", err_style_.valid(single_quoted(*near))));
    }
    return f;
  }

  // `trovant help [COMMAND]...`: the long help of the named command.
  ParseOutcome help_subcommand() {
    // Static, so the Level and target pointers to it stay valid after this call returns.
    static const CommandSpec help_spec = help_command_spec();
    std::string help_path = fmt::format("{} help", kProgram);
    // Errors from here on show the usage of `help` itself.
    levels_.push_back(Level{&help_spec, help_path, {}});
    // Resolves each later word as a subcommand of the previous one, starting from the top;
    // `trovant help run` shows run's long help, and a bare `trovant help` shows the top page.
    const CommandSpec* target = &top_;
    std::string target_path(kProgram);
    for (std::size_t k = i_ + 1; k < argv_.size(); ++k) {
      const std::string& word = argv_[k];
      // -h or --help anywhere in the words shows the help command's own page, even after a
      // subcommand word.
      if (word == "-h" || word == "--help") return help(help_spec, help_path, true);
      if (word.size() > 1 && word.front() == '-') {
        return error(Failure{
            fmt::format("unexpected argument {} found", err_style_.invalid(single_quoted(utf8_lossy(word)))), {}});
      }
      const CommandSpec* found = nullptr;
      // "help" may be named as a target, giving the help command's own page; its spec has no
      // subcommands, so any further word is unrecognised.
      if (target->help_subcommand && word == "help") found = &help_spec;
      for (const auto& sub : target->subcommands) {
        if (sub.name == word) found = &sub;
      }
      // The error's usage line is the help command's, because its Level was pushed above.
      if (found == nullptr) return error(unrecognized_subcommand(*target, word));
      target_path = fmt::format("{} {}", target_path, found->name);
      target = found;
    }
    return help(*target, target_path, true);
  }

  // Runs after every argument is taken: reports a missing subcommand or missing required arguments
  // of the deepest level, otherwise builds the result.
  ParseOutcome finish() {
    const Level& last = levels_.back();
    // Only the top command sets subcommand_required, so this fires when no subcommand name was
    // given, e.g. `trovant --config x`.
    if (last.cmd->subcommand_required && !last.cmd->subcommands.empty()) {
      std::vector<std::string> names;
      for (const auto& sub : last.cmd->subcommands) names.push_back(err_style_.valid(sub.name));
      if (last.cmd->help_subcommand) names.push_back(err_style_.valid("help"));
      return error(Failure{fmt::format("{} requires a subcommand but one was not provided\n  [subcommands: {}]",
                                       err_style_.literal(single_quoted(last.path)), fmt::join(names, ", ")),
                           {}});
    }
    std::vector<std::string> missing;
    // A required argument counts as missing only when no value was recorded; defaults are not
    // consulted here.
    for (const auto& a : last.cmd->args) {
      if (!a.required) continue;
      auto it = last.values.find(a.id);
      if (it == last.values.end() || it->second.empty()) {
        missing.push_back(err_style_.valid(arg_display(a)));
      }
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const auto& m : missing) message += "\n  " + m;
      return error(Failure{std::move(message), {}});
    }
    // Reached only when the deepest level is one of the four subcommands, since the top level is
    // caught above and `help` returns before finish.
    return fill();
  }

  // ---- turning the collected values into the records

  static const std::vector<std::string>* values_of(const Level& lv, const std::string& id) {
    // Treats an id with no entry and one with an empty list alike, so callers need only a null
    // check.
    auto it = lv.values.find(id);
    if (it == lv.values.end() || it->second.empty()) return nullptr;
    return &it->second;
  }

  // Returns a copy of all values in the order given, or an empty list.
  static std::vector<std::string> texts(const Level& lv, const std::string& id) {
    const auto* v = values_of(lv, id);
    return v ? *v : std::vector<std::string>{};
  }

  // Each string becomes a path as written; nothing is resolved against the working directory here.
  static std::vector<std::filesystem::path> paths(const Level& lv, const std::string& id) {
    std::vector<std::filesystem::path> out;
    for (const auto& s : texts(lv, id)) out.emplace_back(s);
    return out;
  }

  // Uses the last value; for non-repeatable arguments record allows at most one anyway.
  static std::optional<std::string> text(const Level& lv, const std::string& id) {
    const auto* v = values_of(lv, id);
    if (!v) return std::nullopt;
    return v->back();
  }

  // The failure reason is dropped; the value passed check_value when recorded, so the nullopt case
  // is only that no value was given.
  static std::optional<std::uint64_t> number(const Level& lv, const std::string& id, ArgValueKind kind) {
    auto t = text(lv, id);
    if (!t) return std::nullopt;
    std::string reason;
    return parse_digits(*t, max_of(kind), reason);  // checked when it was recorded
  }

  // With no --format the shared default name is used, so the result is the first entry of
  // kOutputFormats.
  static OutputFormat format_of(const Level& lv) {
    std::string name = text(lv, "format").value_or(default_format_name());
    for (OutputFormat f : kOutputFormats) {
      if (output_format_possible_value(f).name == name) return f;
    }
    // Reached only if the name matches no format.
    return OutputFormat::human;
  }

  ParseOutcome fill() {
    Cli cli;
    // The deepest level that names the global --config wins.
    for (const auto& lv : levels_) {
      if (auto c = text(lv, "config")) cli.config = std::filesystem::path(*c);
    }
    // The command being run is the deepest level; values given on the top level other than config
    // are not read.
    const Level& sub = levels_.back();
    const std::string& name = sub.cmd->name;
    if (name == "run") {
      RunArgs r;
      r.settings = texts(sub, "settings");
      r.paths = paths(sub, "paths");
      r.case_json = paths(sub, "case_json");
      r.platforms = texts(sub, "platforms");
      r.models = texts(sub, "models");
      r.provider = text(sub, "provider");
      r.velorig_bin = text(sub, "velorig_bin");
      r.judge_harness = text(sub, "judge_harness");
      r.timeout = number(sub, "timeout", ArgValueKind::u64);
      r.judge_model = text(sub, "judge_model");
      if (auto n = number(sub, "max_turns", ArgValueKind::u32)) {
        r.max_turns = static_cast<std::uint32_t>(*n);
      }
      if (auto m = text(sub, "mocks")) r.mocks = std::filesystem::path(*m);
      // The spy flag is true when it appears at least once; its stored "true" is not read.
      r.spy = values_of(sub, "spy") != nullptr;
      r.format = format_of(sub);
      cli.command = std::move(r);
    } else if (name == "validate") {
      ValidateArgs v;
      v.paths = paths(sub, "paths");
      v.format = format_of(sub);
      cli.command = std::move(v);
    } else if (name == "init") {
      InitArgs in;
      // Supplies the same "." that help advertises as the default, since defaults are never
      // recorded.
      in.dir = std::filesystem::path(text(sub, "dir").value_or("."));
      cli.command = std::move(in);
    } else {
      // The last branch is schema, the only other subcommand; its required target has passed the
      // choice check, so one name matches.
      SchemaArgs s;
      std::string t = text(sub, "target").value_or("");
      for (SchemaTarget target : kSchemaTargets) {
        if (schema_target_possible_value(target).name == t) s.target = target;
      }
      cli.command = s;
    }
    return cli;
  }

  // A view of the caller's arguments, valid only while parse runs.
  std::span<const std::string> argv_;
  Style out_style_;
  Style err_style_;
  CommandSpec top_;
  std::vector<Level> levels_;
  // The shared cursor into argv_: next_value advances it past a consumed value, so the main loop
  // does not read that value again as an argument.
  std::size_t i_ = 0;
};

}  // namespace

// Builds a Parser over the given view and parses once; the Parser and its copied command tree are
// discarded afterwards.
ParseOutcome parse_cli(std::span<const std::string> argv, const ColorEnvironment& env) {
  return Parser(argv, env).parse();
}

// Copies the C-style argv into owned strings that live until the nested parse returns; each argv
// entry must be a valid C string.
ParseOutcome parse_cli(int argc, const char* const* argv, const ColorEnvironment& env) {
  std::vector<std::string> args;
  for (int k = 0; k < argc; ++k) args.emplace_back(argv[k]);
  return parse_cli(std::span<const std::string>(args), env);
}

}  // namespace trovant
