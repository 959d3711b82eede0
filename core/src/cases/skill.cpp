/*
 * Reads and checks skill directories. split_frontmatter cuts SKILL.md text into a fenced YAML
 * block and a body, and frontmatter_from_yaml reads that block into a Frontmatter record.
 * load_skill and check_skill_dir both build on those two: load_skill stops at the first error,
 * while check_skill_dir turns each problem of the skill into a finding. File read failures are
 * still errors. validate_skill_path decides whether its path is one skill or a folder of them.
 */
#include "cases/skill.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/path_name.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "format/yaml.hpp"

namespace trovant {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";
// Counted in code points by utf8_length, not bytes. The finding message in check_skill_dir spells
// out 16 itself, so the two must change together.
constexpr std::size_t kMinDescriptionChars = 16;

const RecordSpec<Frontmatter>& frontmatter_spec() {
  // Built once on first use. Keys match exactly, so "Name" is passed over like any unknown key
  // rather than read as the name.
  static const RecordSpec<Frontmatter> spec{
      .name = "Frontmatter",
      .fields =
          {
              field<Frontmatter, std::optional<std::string>>("name", &Frontmatter::name, as_opt_string()),
              field<Frontmatter, std::optional<std::string>>("description", &Frontmatter::description, as_opt_string()),
              field<Frontmatter, std::optional<std::string>>("license", &Frontmatter::license, as_opt_string()),
          },
      // A SKILL.md may carry keys of its own.
      .deny_unknown = false,
  };
  return spec;
}

}  // namespace

FrontmatterSplit split_frontmatter(std::string_view text) {
  std::string_view rest;
  // The opening fence must be the very first bytes, so a byte-order mark, a leading blank line, or
  // a space or fourth hyphen on the fence means no frontmatter.
  if (text.starts_with("---\n")) {
    rest = text.substr(4);
  } else if (text.starts_with("---\r\n")) {
    rest = text.substr(5);
  } else {
    return {std::nullopt, text};
  }
  // The bare-LF fence wins wherever it is; the CR LF fence only when there is none.
  std::size_t len = 5;
  // The search starts after the opening fence, so a closing fence needs a line break before it.
  // "---\n---\nbody" leaves "---\nbody", which holds neither pattern, and so has no frontmatter.
  std::size_t at = rest.find("\n---\n");
  if (at == std::string_view::npos) {
    at = rest.find("\n---\r\n");
    len = 6;
  }
  // A closing fence needs a line break after it too, so a file ending in "---" has no frontmatter
  // and is all body.
  if (at == std::string_view::npos) return {std::nullopt, text};
  // The frontmatter leaves out the LF before the closing fence. With CR LF lines its last line
  // keeps its CR, as in "name: a\r", and the body starts right after the fence's line break.
  return {rest.substr(0, at), rest.substr(at + len)};
}

Read<Frontmatter> read_frontmatter_yaml(const NodePtr& node) {
  return read_record(node, ReadContext{Flavour::YamlDirect}, frontmatter_spec());
}

Read<Frontmatter> frontmatter_from_yaml(std::string_view text) {
  auto doc = parse_yaml(text);
  // A parse failure is passed on unchanged; only a parsed document is read as a record.
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_frontmatter_yaml(*doc);
}

Result<Skill> load_skill(const fs::path& dir) {
  const fs::path file = dir / kSkillFile;
  // Fails for anything but a regular file and for text that is not valid UTF-8; that error is
  // returned as is.
  auto text = read_regular_text_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto split = split_frontmatter(*text);
  Frontmatter fm;
  // Without frontmatter the whole text is the body, and name and description stay empty.
  if (split.frontmatter) {
    auto read = frontmatter_from_yaml(*split.frontmatter);
    // Unlike check_skill_dir, a YAML problem here is an error that names the SKILL.md path.
    if (!read) return std::unexpected(yaml_parse_error(file, std::move(read.error())));
    fm = std::move(*read);
  }
  // Name and description are kept as written, spaces included; only the body is trimmed.
  return Skill{dir, fm.name.value_or(""), fm.description.value_or(""), std::string(trim_ws(split.body))};
}

Result<std::vector<SkillFinding>> check_skill_dir(const fs::path& dir) {
  std::vector<SkillFinding> findings;
  auto add = [&](std::string message) { findings.push_back(SkillFinding{dir, std::move(message)}); };
  const fs::path file = dir / kSkillFile;
  // Checked before reading, so a missing file, a directory or a FIFO named SKILL.md becomes a
  // finding rather than a read error or an open that waits.
  if (!is_regular_file_followed(file)) {
    add("missing SKILL.md (a skill is a directory containing SKILL.md)");
    return findings;
  }
  auto text = read_regular_text_file(file);
  // A file that cannot be read, such as one with invalid UTF-8, is an error, not a finding.
  if (!text) return std::unexpected(std::move(text.error()));
  auto split = split_frontmatter(*text);
  if (!split.frontmatter) {
    add("SKILL.md has no YAML frontmatter (expected a leading `---` fenced block)");
    // Without frontmatter no other check runs, not even the body check.
    return findings;
  }
  auto fm = frontmatter_from_yaml(*split.frontmatter);
  if (!fm) {
    add(fmt::format("frontmatter is not valid YAML: {}", fm.error()));
  } else {
    // Trimmed before checking, so "  demo " matches the directory demo, and a mismatch message
    // shows the trimmed name.
    const std::string_view name = fm->name ? trim_ws(*fm->name) : std::string_view{};
    if (name.empty()) {
      add("frontmatter is missing a non-empty `name`");
    } else if (auto dir_name = path_file_name(dir); dir_name && is_valid_utf8(*dir_name) && name != *dir_name) {
      add(fmt::format("frontmatter `name` ({}) does not match the directory name ({})", name, *dir_name));
    }
    const std::string_view description = fm->description ? trim_ws(*fm->description) : std::string_view{};
    if (description.empty()) {
      add("frontmatter is missing a non-empty `description`");
    } else if (utf8_length(description) < kMinDescriptionChars) {
      add("frontmatter `description` is too short to be useful (< 16 chars)");
    }
  }
  // Runs after a YAML finding too, which keeps findings in the order name, description, body.
  if (is_blank(split.body)) add("SKILL.md has no instruction body after the frontmatter");
  return findings;
}

Result<std::vector<SkillFinding>> validate_skill_path(const fs::path& path) {
  // A path holding its own SKILL.md is checked as one skill, and its subdirectories are not
  // searched.
  if (is_regular_file_followed(path / kSkillFile)) return check_skill_dir(path);

  std::error_code ec;
  // Keeps only immediate subdirectories, links followed, that hold a regular SKILL.md, in the
  // listing's sorted order.
  const auto kept = list_dir_sorted(
      path,
      [](const fs::path& entry) {
        return is_directory_followed(entry) && is_regular_file_followed(entry / kSkillFile);
      },
      ec);
  // A listing failure, as for a missing path or a plain file, becomes a read error of the path
  // itself.
  if (ec) return std::unexpected(file_read_error(path, ec.value()));
  if (kept.empty()) {
    return std::vector<SkillFinding>{
        SkillFinding{path, "no skills found (expected a SKILL.md here or in an immediate subdirectory)"}};
  }
  std::vector<SkillFinding> findings;
  for (const auto& dir : kept) {
    auto found = check_skill_dir(dir);
    // The first skill that cannot be read ends the whole run, and findings gathered so far are
    // dropped.
    if (!found) return std::unexpected(std::move(found.error()));
    findings.insert(findings.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }
  return findings;
}

}  // namespace trovant
