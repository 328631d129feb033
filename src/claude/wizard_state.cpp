/*
 * Saves the wizard's step and data as one JSON document and reads them back. Saving nests the
 * page's JSON text as a real value, and loading turns that value into compact text again, so
 * spacing and key order may differ from what was given.
 */
#include "claude/wizard_state.h"

#include "claude/json_forms.h"
#include "util/fs.h"

namespace merivane {

namespace {
constexpr const char* kStateFile = "wizard_state.json";
}

Status save_wizard_state(const std::filesystem::path& data_dir, const std::string& current_step,
                         const std::string& data_json, std::chrono::system_clock::time_point now) {
  Json data = Json::parse(data_json, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded()) data = Json::object();
  // The cast truncates toward zero, so half a second before the epoch becomes 0; the sign is
  // therefore tested on the uncast count.
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A time before the epoch has no decimal count of seconds since it.
  std::string saved_at = now.time_since_epoch().count() < 0 ? std::string() : std::to_string(since_epoch);
  Json state = Json::object();
  state["current_step"] = current_step;
  state["data"] = std::move(data);
  state["saved_at"] = saved_at;
  auto text = json_indented(state);
  if (!text) return fail(text.error());
  return replace_json_file(data_dir / kStateFile, *text);
}

Json load_wizard_state(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / kStateFile);
  if (!text) return nullptr;
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Text that failed to parse is a discarded value, not an object, so it ends here too.
  if (!doc.is_object()) return nullptr;
  auto step = doc.find("current_step");
  if (step == doc.end() || !step->is_string()) return nullptr;
  auto data = doc.find("data");
  if (data == doc.end()) return nullptr;
  auto compact = json_compact(*data);
  if (!compact) return nullptr;
  return Json::array({*step, *compact});
}

}  // namespace merivane
