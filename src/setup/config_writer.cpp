#include "setup/config_writer.h"

#include "base/credentials.h"
#include "setup/pipeline.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text_utf8.h"

namespace merivane {

namespace {

void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string yaml_double_quoted(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      // A raw line break would end the value's line and put the rest of it
      // into the file as a line of its own.
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += '\t'; continue;  // allowed as it is inside quotes
      default: break;
    }
    // Other control characters make the whole file unreadable to a YAML
    // reader; the Unicode line separators count as line breaks in YAML.
    if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c);
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      append_hex_escape(out, static_cast<unsigned char>(value[++i]));
    } else if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(value[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\L" : "\\P";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string config_with_practitioner(std::string_view config_text, const PractitionerDetails& details) {
  std::vector<std::string> out;
  bool in_section = false;
  for (std::string_view line : split_lines(config_text)) {
    std::string_view key_text = trim_unicode_space_start(line);
    std::string_view indent = line.substr(0, line.size() - key_text.size());
    // A blank line, a comment in the first column or any other top-level
    // line ends the section; indented lines leave it as it is.
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) in_section = key_text.starts_with("practitioner:");
    if (in_section) {
      if (key_text.starts_with("name:")) {
        out.push_back(std::string(indent) + "name: " + yaml_double_quoted(details.name));
        continue;
      }
      if (key_text.starts_with("business_name:")) {
        out.push_back(std::string(indent) + "business_name: " + yaml_double_quoted(details.business));
        continue;
      }
      if (key_text.starts_with("email:")) {
        out.push_back(std::string(indent) + "email: " + yaml_double_quoted(details.email));
        continue;
      }
    }
    out.emplace_back(line);
  }
  return join_lines(out);
}

Status save_config(const AppPaths& paths, ServerControl& server, const PracticeForm& form) {
  const std::filesystem::path& data_dir = paths.data_dir;
  std::filesystem::path config_path = data_dir / "config.yaml";

  auto config = read_file(config_path);
  if (!config) return fail("Could not read config.yaml: ", config.error());
  std::string text = config_with_practitioner(*config, form.practitioner);

  std::string_view api_key = trim_unicode_space(form.api_key);
  if (!api_key.empty()) {
    // Refused before anything is written, so a bad paste changes nothing.
    if (auto accepted = accept_token(api_key); !accepted) return fail(accepted.error());
    text = config_with_provider(text, api_key);
    if (auto st = write_env_token(data_dir, api_key); !st) return st;
  }

  if (auto st = atomic_write(config_path, text); !st) return fail("Could not write config.yaml: ", st.error());
  if (auto st = atomic_write(data_dir / "setup_complete", "1"); !st) return fail(st.error());
  if (form.enable_profile_learning)
    (void)atomic_write(data_dir / "profile_learning_requested", *form.enable_profile_learning ? "on" : "off");

  // Returns at once; the dashboards open, and the setup window hides, when
  // the server answers.
  server.launch_server_and_show(data_dir, paths.resource_dir);
  return {};
}

Json transcription_available(const std::filesystem::path& data_dir) {
  // Speaker-labelled transcription is not offered by this build.
  return Json{{"supported", false}, {"ready", file_exists(data_dir / "transcription_ready")}};
}

Status write_env_token(const std::filesystem::path& data_dir, std::string_view token) {
  if (auto accepted = accept_token(token); !accepted) return fail(accepted.error());
  std::filesystem::path env_path = data_dir / ".env";
  // Other settings live in .env too: one that cannot be read is never
  // rewritten as if it were empty.
  auto current = read_file_or_empty(env_path);
  if (!current) return fail("Could not read .env: ", current.error());
  if (auto st = atomic_write(env_path, env_with_token(*current, token), FileMode::Private); !st)
    return fail("Could not write .env: ", st.error());
  return {};
}

void seed_baked_token(const std::filesystem::path& data_dir) {
  std::string token = baked_token();
  if (token.empty()) return;
  auto current = read_file_or_empty(data_dir / ".env");
  if (current && env_has_token(*current)) return;
  if (auto st = write_env_token(data_dir, token); !st)
    diag("could not seed baked token into .env: " + st.error().text);
}

bool ai_already_configured(const std::filesystem::path& data_dir) {
  if (!baked_token().empty()) return true;
  return env_has_token(read_file(data_dir / ".env").value_or(std::string()));
}

}  // namespace merivane
