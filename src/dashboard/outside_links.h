#pragma once
// Whether an address a person's click takes out of the dashboard may go to
// the desktop at once or only after the person said yes. Pure text
// functions: no I/O, any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace merivane {

// The longest query and fragment (together, without their '?' and '#') that
// an outside address may carry without a question: enough for a guide's
// topic or a campaign tag, too short for a page's contents.
inline constexpr size_t kShortQueryBytes = 64;

enum class OutsideQuestion {
  None,     // opened at once
  Browser,  // "Open this address in your browser?"
  Mail,     // "Write this e-mail?"
};

// The question `address` (a web, mail or telephone address) needs before it
// is handed to the desktop. One is asked when the page did not show the
// address as it stands (`as_shown` false: a script made or changed it during
// the click), when its query and fragment are longer than kShortQueryBytes,
// and for a mailto: with a body or an attachment. Addresses whose host is
// one of `practice_hosts` (lower case; for mail, every recipient's domain)
// never need one.
OutsideQuestion outside_question(std::string_view address, bool as_shown,
                                 const std::vector<std::string>& practice_hosts);

// The text of the question, its button, and the detail shown under it: the
// address in full.
std::string outside_question_text(OutsideQuestion question);
std::string outside_question_button(OutsideQuestion question);

}  // namespace merivane
