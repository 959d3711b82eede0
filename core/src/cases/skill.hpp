// Skill directories: the SKILL.md frontmatter, loading a skill for a run, and
// the findings of `validate` (a problem of a skill is a finding, not an error).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "format/node.hpp"
#include "format/record.hpp"

namespace trovant {

struct Frontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> license;  // read, used by nothing
};

struct FrontmatterSplit {
  std::optional<std::string_view> frontmatter;  // without the fence lines
  std::string_view body;
};

// Cuts SKILL.md text into the optional frontmatter and the body; views into `text`.
FrontmatterSplit split_frontmatter(std::string_view text);

// The frontmatter block as one YAML document: a mapping or null; keys other
// than name, description and license are passed over.
Read<Frontmatter> read_frontmatter_yaml(const NodePtr& node);
Read<Frontmatter> frontmatter_from_yaml(std::string_view text);

struct Skill {
  std::filesystem::path dir;  // as passed to load_skill
  std::string name;           // as written; "" when absent
  std::string description;    // as written; "" when absent
  std::string body;           // trimmed
};

struct SkillFinding {
  std::filesystem::path skill;
  std::string message;
  bool operator==(const SkillFinding&) const = default;
};

Result<Skill> load_skill(const std::filesystem::path& dir);
// One PATH of `validate`: a skill directory, or a folder of them.
Result<std::vector<SkillFinding>> validate_skill_path(const std::filesystem::path& path);
Result<std::vector<SkillFinding>> check_skill_dir(const std::filesystem::path& dir);

}  // namespace trovant
