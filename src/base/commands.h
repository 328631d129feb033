#pragma once
// The native command surface: name lookup, strict argument decoding, and the
// table every part registers its commands into.
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace merivane {

class OwnedThreads;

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

// A command holds what it works on (its part, or the services it needs),
// given when it is registered.
using CommandFn = std::function<Result<Json>(const CommandArgs&)>;
// A command whose work waits (for a child, say): it runs on a background
// thread of the application, which `stop` asks to end when the app quits.
using WaitingCommandFn = std::function<Result<Json>(const CommandArgs&, std::stop_token stop)>;

class Commands {
 public:
  // A command that answers on the main thread before dispatch returns.
  void add(std::string name, std::vector<ArgSpec> args, CommandFn fn);
  // A command that answers later, from its own thread, so that the main
  // loop keeps painting and handling events while it waits. Calls do not
  // wait for each other: each one runs and is answered on its own.
  void add_waiting(std::string name, std::vector<ArgSpec> args, WaitingCommandFn fn);
  // A command only the page of the window `sender` may call: a page of
  // another window of ours is refused as an unknown name would be.
  void add_for(std::string sender, std::string name, std::vector<ArgSpec> args, CommandFn fn);
  bool has(const std::string& name) const { return table_.contains(name); }

  // Decodes every argument in declaration order before anything runs; the
  // first bad one rejects the call with a text naming the command and key.
  // Unknown names are rejected. Every call is answered through `reply`
  // exactly once, an exception inside a command included. Waiting commands
  // run on one of `threads`. `sender` is the label of the calling page's
  // window. Main thread.
  void dispatch(OwnedThreads& threads, const std::string& name, const Json& args, CommandReply reply,
                std::string_view sender = {}) const;

 private:
  struct Entry {
    std::vector<ArgSpec> args;
    CommandFn fn;             // one of these two
    WaitingCommandFn waiting;
    std::string sender;       // empty: any page with the bridge
  };
  Result<CommandArgs> decode(const std::string& name, const Entry& entry, const Json& args) const;
  std::map<std::string, Entry> table_;
};

}  // namespace merivane
