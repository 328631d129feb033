#pragma once
// The native command surface: name lookup, strict argument decoding, and the
// table every part registers its commands into.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace merivane {

class App;

enum class ArgType {
  Text,     // a JSON string, required
  OptFlag,  // a JSON boolean; absent or null means "not given"
};

struct ArgSpec {
  std::string key;  // camelCase, case-sensitive
  ArgType type;
};

// The decoded arguments of one call; only keys that were declared.
class CommandArgs {
 public:
  const std::string& text(const std::string& key) const { return texts_.at(key); }
  std::optional<bool> flag(const std::string& key) const {
    auto it = flags_.find(key);
    return it == flags_.end() ? std::nullopt : it->second;
  }

 private:
  friend class Commands;
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::optional<bool>> flags_;
};

using CommandFn = std::function<Result<Json>(App&, const CommandArgs&)>;

class Commands {
 public:
  void add(std::string name, std::vector<ArgSpec> args, CommandFn fn);
  bool has(const std::string& name) const { return table_.contains(name); }

  // Decodes every argument in declaration order before anything runs; the
  // first bad one rejects the call with a text naming the command and key.
  // Unknown names are rejected. Runs on the main thread.
  Result<Json> dispatch(App& app, const std::string& name, const Json& args) const;

 private:
  struct Entry {
    std::vector<ArgSpec> args;
    CommandFn fn;
  };
  std::map<std::string, Entry> table_;
};

// Each part registers its own commands. Called once by App's constructor.
void register_core_commands(Commands& commands);       // ui_ready, open_url
void register_config_commands(Commands& commands);     // practice form, credentials
void register_dashboard_commands(Commands& commands);  // launch_dashboards, retry_server_launch
void register_wizard_commands(Commands& commands);     // Claude Code detection and state
void register_claude_config_commands(Commands& commands);  // registration and skills

}  // namespace merivane
