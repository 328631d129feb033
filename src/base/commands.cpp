#include "base/commands.h"

#include "base/services.h"

namespace merivane {

void Commands::add(std::string name, std::vector<ArgSpec> args, CommandFn fn) {
  table_[std::move(name)] = Entry{std::move(args), std::move(fn), {}, {}};
}

void Commands::add_waiting(std::string name, std::vector<ArgSpec> args, WaitingCommandFn fn) {
  table_[std::move(name)] = Entry{std::move(args), {}, std::move(fn), {}};
}

void Commands::add_for(std::string sender, std::string name, std::vector<ArgSpec> args, CommandFn fn) {
  table_[std::move(name)] = Entry{std::move(args), std::move(fn), {}, std::move(sender)};
}

static std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

Result<CommandArgs> Commands::decode(const std::string& name, const Entry& entry, const Json& args) const {
  static const Json empty = Json::object();
  const Json& obj = args.is_object() ? args : empty;
  auto bad = [&](const ArgSpec& spec, const std::string& why) {
    return fail("invalid args `" + spec.key + "` for command `" + name + "`: " + why);
  };
  CommandArgs decoded;
  for (const auto& spec : entry.args) {
    auto v = obj.find(spec.key);
    switch (spec.type) {
      case ArgType::Text:
        if (v == obj.end()) return bad(spec, "command " + name + " missing required key " + spec.key);
        if (!v->is_string()) return bad(spec, "expected a string, found " + json_kind(*v));
        decoded.texts_[spec.key] = v->get<std::string>();
        break;
      case ArgType::OptFlag:
        if (v == obj.end() || v->is_null()) {
          decoded.flags_[spec.key] = std::nullopt;
        } else if (v->is_boolean()) {
          decoded.flags_[spec.key] = v->get<bool>();
        } else {
          return bad(spec, "expected a boolean, found " + json_kind(*v));
        }
        break;
    }
  }
  return decoded;
}

void Commands::dispatch(OwnedThreads& threads, const std::string& name, const Json& args, CommandReply reply,
                        std::string_view sender) const {
  auto it = table_.find(name);
  if (it == table_.end() || (!it->second.sender.empty() && it->second.sender != sender))
    return reply(fail("command " + name + " not found"));
  auto decoded = decode(name, it->second, args);
  if (!decoded) return reply(fail(decoded.error()));
  // A page's promise must always settle, whatever a command throws.
  auto failed = [&name](const char* what) { return fail(std::string("command ") + name + " failed: " + what); };
  if (it->second.fn) {
    try {
      reply(it->second.fn(*decoded));
    } catch (const std::exception& e) {
      reply(failed(e.what()));
    }
    return;
  }
  auto st = threads.start_thread("command " + name, [name, fn = it->second.waiting, decoded = std::move(*decoded),
                                                 reply](std::stop_token stop) {
    try {
      reply(fn(decoded, stop));
    } catch (const std::exception& e) {
      reply(fail(std::string("command ") + name + " failed: " + e.what()));
    }
  });
  if (!st) reply(failed(st.error().text.c_str()));
}

}  // namespace merivane
