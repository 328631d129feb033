/*
 * Gives tests a kill switch and value overrides through environment variables, compiled to no-ops
 * without the hooks.
 */
#include "util/fault.h"

#include <csignal>
#include <cstdlib>

namespace merivane {

#ifdef MERIVANE_TEST_HOOKS_ENABLED
void fault_point(std::string_view step) {
  const char* at = std::getenv("MERIVANE_TEST_KILL_AT");
  // SIGKILL cannot be caught, so no destructor or exit handler tidies up.
  if (at && step == at) ::raise(SIGKILL);
}

std::optional<std::string> test_setting(std::string_view name) {
  std::string variable = "MERIVANE_TEST_" + std::string(name);
  const char* value = std::getenv(variable.c_str());
  // A variable set to empty text still counts as a value.
  if (!value) return std::nullopt;
  return std::string(value);
}
#else
void fault_point(std::string_view) {}
std::optional<std::string> test_setting(std::string_view) { return std::nullopt; }
#endif

}  // namespace merivane
