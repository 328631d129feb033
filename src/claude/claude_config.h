#pragma once
// Registering the practice database server in the user's Claude Code
// configuration (~/.claude.json) and installing the bundled clinical skills
// into ~/.claude/skills.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace merivane {

// The script Claude Code starts, joined to the chosen working directory as
// path components (no doubled slash; an empty directory gives it alone).
[[nodiscard]] std::string practice_db_script_path(const std::string& working_dir);

// The new text of .claude.json: `existing` (blank means {}) with
// mcpServers["practice-db"] set to {"args": [script], "command": python},
// everything else kept, in the indented form. Failures start with
// "merge failed: ".
[[nodiscard]] Result<std::string> merge_practice_db_entry(std::string_view existing, const std::string& script_path,
                                                          const std::string& python_path);

// The command behind `register_practice_db_mcp`. Failures: "no home dir",
// a sentence naming the script when it is not a regular file there,
// "read failed: ..." (the file exists but cannot be read as UTF-8 text),
// "merge failed: ...", "write failed: ...". No failure changes the file.
[[nodiscard]] Status register_practice_db(const std::string& working_dir, const std::string& python_path);

// The command behind `install_bundled_skills`: copies every folder inside
// `<resources_dir>/skills` into ~/.claude/skills, merging with what is there.
// Returns how many skills were copied.
[[nodiscard]] Result<int> install_skills(const std::string& resources_dir);

}  // namespace merivane
