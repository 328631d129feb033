/*
 * Takes the program and its practice data back to the kept earlier version as one operation. The
 * data goes first: the current data is set aside and the snapshot from before the newer version's
 * first start is put back; then the installs are swapped, and if that fails the data is returned.
 * A journal in the data directory records how far this got, so that finish_going_back can complete
 * or undo it at the next start. The interactive path checks and asks first, then does the work on
 * its own thread while holding the data and with the server stopped.
 */
#include "update/rollback.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/snapshots.h"
#include "base/bundle_config.h"
#include "update/updater.h"
#include "update/version.h"
#include "util/fault.h"
#include "util/fs.h"
#include "util/log.h"

namespace merivane {

namespace fs = std::filesystem;

namespace {

std::string before_label(std::string_view version) {
  return std::string(backup::kBeforeUpdatePrefix) + std::string(version);
}

std::string set_aside_label(std::string_view version) {
  return std::string(backup::kSetAsidePrefix) + std::string(version);
}

// The newest complete snapshot with exactly this label: "before-1.1" must
// not find "before-1.10".
std::optional<fs::path> snapshot_labelled(const fs::path& data_dir, std::string_view label) {
  // The last match wins, so this finds the newest copy only as long as list_snapshots returns the
  // oldest first.
  std::optional<fs::path> found;
  for (const auto& s : backup::list_snapshots(data_dir))
    if (s.label == label) found = s.dir;
  return found;
}

std::set<std::string> snapshot_names(const fs::path& data_dir, std::string_view label) {
  std::set<std::string> names;
  for (const auto& s : backup::list_snapshots(data_dir))
    if (s.label == label) names.insert(s.dir.filename().string());
  return names;
}

// The record of one going back. In step "data" the set-aside folder is not yet known and must be
// worked out from set_aside_before; in step "install" the data has been put back and set_aside
// names the copy of the newer version's data.
struct Journal {
  std::string from;
  std::string to;
  std::string snapshot;                   // the folder name under snapshots/
  std::vector<std::string> set_aside_before;  // set-aside-<from> folders that existed first
  std::string set_aside;                  // once the put-back is done
  std::string step;                       // "data", then "install"
};

Status write_journal(const fs::path& data_dir, const Journal& j) {
  Json doc = {{"from", j.from},          {"to", j.to},     {"snapshot", j.snapshot},
              {"set_aside_before", j.set_aside_before}, {"set_aside", j.set_aside}, {"step", j.step}};
  // Both steps write the same file, so the second write replaces the record of the first.
  return atomic_write(data_dir / kGoingBackJournal, doc.dump(2) + "\n", FileMode::Private);
}

// A folder the journal names: a complete snapshot's plain name inside
// snapshots/, never a path: a damaged or planted journal must not point
// anywhere else.
bool snapshot_name_ok(std::string_view name) {
  // The shape asked for is sixteen characters, a dash at index 16 and at least one more character,
  // which makes 18 the shortest name. The length is tested first, so reading name[16] stays in
  // range.
  return name.size() >= 18 && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         !name.starts_with('.') && name[16] == '-';
}

bool journal_ok(const Journal& j) {
  if (!parse_semver(j.from) || !parse_semver(j.to)) return false;
  if (j.step != "data" && j.step != "install") return false;
  if (!snapshot_name_ok(j.snapshot)) return false;
  if (!j.set_aside.empty() && !snapshot_name_ok(j.set_aside)) return false;
  // Step "install" without a set-aside folder would leave nothing to return to if the swap fails,
  // so such a record is rejected.
  if (j.step == "install" && j.set_aside.empty()) return false;
  return std::all_of(j.set_aside_before.begin(), j.set_aside_before.end(),
                     [](const std::string& n) { return snapshot_name_ok(n); });
}

// Nothing when there is no journal; a Journal with an empty `from` when the
// one there cannot be trusted.
std::optional<Journal> read_journal(const fs::path& data_dir) {
  auto text = read_file(data_dir / kGoingBackJournal);
  if (!text) return std::nullopt;
  try {
    Json doc = Json::parse(*text);
    Journal j;
    j.from = doc.at("from").get<std::string>();
    j.to = doc.at("to").get<std::string>();
    j.snapshot = doc.at("snapshot").get<std::string>();
    j.set_aside_before = doc.at("set_aside_before").get<std::vector<std::string>>();
    j.set_aside = doc.at("set_aside").get<std::string>();
    j.step = doc.at("step").get<std::string>();
    // The empty `from` marks a record that exists but cannot be used; journal_ok rejects an empty
    // version, so a valid record cannot look like this.
    if (!journal_ok(j)) return Journal{};
    return j;
  } catch (const std::exception&) {
    return Journal{};
  }
}

void remove_journal(const fs::path& data_dir) {
  // The error is dropped: a journal that is already gone is the wanted result.
  std::error_code ec;
  fs::remove(data_dir / kGoingBackJournal, ec);
}

Status write_refused(const fs::path& data_dir, std::string_view version) {
  return atomic_write(data_dir / kRefusedVersionFile, std::string(version) + "\n");
}

fs::path snapshots_dir(const fs::path& data_dir) { return data_dir / backup::kSnapshotsDir; }

// After the swap failed: the data of the version that stays goes back, so
// that the install and the data agree. The older data is set aside again.
Status undo_put_back(const fs::path& data_dir, const fs::path& set_aside, std::string_view to) {
  // The same operation in the other direction: the set-aside copy is now the source, and the data
  // being replaced is labelled with `to`, the version it belongs to.
  auto again = backup::set_aside_and_put_back(data_dir, set_aside, to);
  if (!again) return fail(again.error());
  return {};
}

// An empty runner makes swap_back_install fail with kAdministratorNeeded instead of asking for a
// password.
InstallOptions options_for(const InstallLocation& install, const std::string& runner) {
  InstallOptions o;
  o.target = install;
  o.privileged_runner = runner;
  return o;
}

}  // namespace

std::string go_back_label(std::string_view to) { return "Go back to version " + std::string(to) + "…"; }

Confirmation go_back_question(const GoBack& way) {
  Confirmation q;
  q.title = kProductName;
  q.text = "Go back to version " + way.to + "?";
  q.detail = "Merivane will stop the practice server, put your practice data back as it was before version " +
             way.from + " first started, and restart as version " + way.to + ".\n\n" +
             "Nothing is deleted: what you entered since then stays in a set-aside copy in Merivane's data " +
             "folder (snapshots). Version " + way.from + " will not be offered again until a newer version " +
             "is available.";
  q.accept_label = "_Go Back to Version " + way.to;
  return q;
}

Result<GoBack> find_go_back(const fs::path& data_dir, std::string_view running, const InstallLocation& install) {
  auto kept = check_kept_install(install.dir, install.required_entry);
  if (!kept) return fail("There is no earlier version to go back to: " + kept.error().text);
  auto older = parse_semver(*kept);
  auto now = parse_semver(running);
  // The kept version must be strictly older: with 1.4.0 both kept and running there is nothing to
  // go back to.
  if (!older || !now || !(*older < *now))
    return fail("There is no earlier version to go back to: the version kept is not older than this one");
  // Looked up by the running version, not the kept one: going back from 1.5.0 to 1.4.0 needs the
  // copy made before 1.5.0 first started.
  auto snapshot = snapshot_labelled(data_dir, before_label(running));
  if (!snapshot)
    return fail("Merivane cannot go back to version " + *kept + ": there is no copy of the practice data from " +
                "before version " + std::string(running) + " first started");
  return GoBack{std::string(running), *kept, *snapshot, install};
}

Result<GoBack> find_go_back(const fs::path& data_dir) {
  auto config = updater_config_from_build();
  if (config.bundle_kind == "deb") return fail("This copy is updated by the system's package manager");
  auto install = locate_running_install();
  if (!install) return fail(install.error());
  return find_go_back(data_dir, config.current_version, *install);
}

std::optional<std::string> refused_version(const fs::path& data_dir) {
  auto text = read_file(data_dir / kRefusedVersionFile);
  if (!text) return std::nullopt;
  // Takes the text up to the newline that write_refused adds; without a newline, find returns npos
  // and the whole text is used. Text that is no version counts as no refusal.
  std::string v = text->substr(0, text->find('\n'));
  if (!parse_semver(v)) return std::nullopt;
  return v;
}

// Each change is preceded by a journal entry, so a kill at any point leaves a record for
// finish_going_back. The record is removed once program and data agree again, and stays if the
// data could not be returned.
Status go_back(const GoBack& way, const fs::path& data_dir, const std::string& privileged_runner) {
  Journal j{way.from, way.to, way.snapshot.filename().string(), {}, {}, "data"};
  // Must be listed before the data moves: a folder with this label that is missing from the list
  // is later taken to be the copy this run made.
  for (const auto& name : snapshot_names(data_dir, set_aside_label(way.from))) j.set_aside_before.push_back(name);
  if (auto st = write_journal(data_dir, j); !st)
    return fail("Nothing was changed: the steps could not be recorded: ", st.error());
  fault_point("going-back:data");
  auto set_aside = backup::set_aside_and_put_back(data_dir, way.snapshot, way.from);
  if (!set_aside) {
    remove_journal(data_dir);
    return fail("Your practice data could not be put back, so nothing was changed: ", set_aside.error());
  }
  j.set_aside = set_aside->filename().string();
  j.step = "install";
  // Without the record a kill from here on could not be finished; the
  // version that stays gets its own data back instead.
  if (auto st = write_journal(data_dir, j); !st) {
    // If the undo fails too, the function returns without removing the journal, so a record that
    // is still there can be used at the next start.
    if (auto undone = undo_put_back(data_dir, *set_aside, way.to); !undone)
      return fail("The steps could not be recorded, and the data of version " + way.from +
                  " could not be put back: it is in " + set_aside->string());
    remove_journal(data_dir);
    return fail("Nothing was changed: the steps could not be recorded: ", st.error());
  }
  fault_point("going-back:install");
  if (auto swapped = swap_back_install(options_for(way.install, privileged_runner)); !swapped) {
    if (auto undone = undo_put_back(data_dir, *set_aside, way.to); !undone)
      // The record stays: the next start finishes going back.
      return fail("Version " + way.to + " could not be put back in place (" + swapped.error().text +
                  "), and the data of version " + way.from + " could not be put back either: it is kept in " +
                  set_aside->string());
    remove_journal(data_dir);
    // The swap's error code is passed on, so that a caller can still recognise
    // kAdministratorNeeded or ECANCELED behind the longer text.
    return fail(Error("Version " + way.to + " could not be put back in place, so Merivane stays at version " +
                          way.from + " with your data as it was: " + swapped.error().text,
                      swapped.error().code));
  }
  fault_point("going-back:swapped");
  (void)write_refused(data_dir, way.from);
  // Removed after the refusal is written: a kill between the two leaves the journal, and the next
  // start, running as `to`, writes the refusal again.
  remove_journal(data_dir);
  return {};
}

// Decides by the running version. If it is `to`, the swap had happened and only the last records
// are missing; if it is `from`, the swap is tried again or the data is returned; with another
// version the record no longer applies and is dropped. Restart is returned only when the swap was
// completed here.
GoingBack finish_going_back(const fs::path& data_dir, std::string_view running, const InstallLocation& install) {
  if (!file_exists(data_dir / kGoingBackJournal)) return GoingBack::Nothing;
  // A put-back the kill interrupted is completed or undone first; what it
  // decided tells where the going back stood.
  backup::finish_interrupted(data_dir);
  auto j = read_journal(data_dir);
  auto say = [&](const std::string& text) { log_line(data_dir, text); };
  if (!j || j->from.empty()) {
    // Kept for whoever looks into it, where no start reads it again.
    fs::path aside = data_dir / (std::string(kGoingBackJournal) + ".damaged");
    std::error_code ec;
    fs::rename(data_dir / kGoingBackJournal, aside, ec);
    // If the file cannot be renamed it is deleted, since otherwise every start would meet the same
    // unusable record.
    if (ec) remove_journal(data_dir);
    say("The record of an interrupted going back could not be trusted and was set aside as " + aside.string() +
        "; nothing was changed");
    return GoingBack::Nothing;
  }
  if (running == j->to) {
    // Only the last records were missing.
    (void)write_refused(data_dir, j->from);
    remove_journal(data_dir);
    say("Went back to v" + j->to + " from v" + j->from);
    return GoingBack::Nothing;
  }
  if (running != j->from) {
    remove_journal(data_dir);
    return GoingBack::Nothing;
  }
  std::string set_aside = j->set_aside;
  if (j->step != "install") {
    std::set<std::string> before(j->set_aside_before.begin(), j->set_aside_before.end());
    // In step "data" the new copy is found by comparison: if A existed before and A and B carry
    // the label now, B was made by the interrupted run. If nothing is new, set_aside stays empty
    // and the data counts as unchanged.
    for (const auto& name : snapshot_names(data_dir, set_aside_label(j->from)))
      if (!before.contains(name)) set_aside = name;
  }
  if (set_aside.empty()) {
    remove_journal(data_dir);
    say("Going back to v" + j->to + " was interrupted before the practice data changed; v" + j->from +
        " runs on with its data as it was");
    return GoingBack::Nothing;
  }
  // No password prompt at a start nobody asked for it: a copy that needs
  // an administrator stays as it is, with its own data.
  if (auto swapped = swap_back_install(options_for(install, {})); swapped) {
    (void)write_refused(data_dir, j->from);
    remove_journal(data_dir);
    say("Finished going back to v" + j->to + " after an interruption");
    // The install on disk is now `to` while this process is still `from`, so the caller has to
    // restart.
    return GoingBack::Restart;
  } else {
    // The journal holds only a folder name, which journal_ok has checked, and it is joined to the
    // snapshots folder here. If this undo fails the record stays for another attempt at the next
    // start.
    auto undone = undo_put_back(data_dir, snapshots_dir(data_dir) / set_aside, j->to);
    if (undone) remove_journal(data_dir);
    say("Going back to v" + j->to + " was interrupted and could not be finished (" + swapped.error().text + "); " +
        (undone ? "v" + j->from + " runs on with its data as it was"
                : "the data of v" + j->from + " is kept in " + (snapshots_dir(data_dir) / set_aside).string()));
    return GoingBack::Nothing;
  }
}

void choose_go_back(const GoBackServices& s) {
  const fs::path& data_dir = s.paths.data_dir;
  // An early answer that spares the user a pointless question. It reserves nothing; take_turn in
  // go_back_in_background decides, since another operation can begin while the question is open.
  if (s.data_hold.busy()) {
    s.notifier.show("A backup or restore is under way; go back once it has finished.", kProductName);
    return;
  }
  auto way = find_go_back(data_dir);
  if (!way) {
    s.notifier.show(way.error().text, kProductName);
    return;
  }
  Confirmation question = go_back_question(*way);
  if (!s.shell.confirm(s.shell.key_window().value_or(""), question)) return;
  go_back_in_background(s, *way);
}

// Takes the turn on the calling thread and does the slow work on a new one. Success ends in a
// restart with the data still held; failure releases the data and launches the server again.
void go_back_in_background(const GoBackServices& s, const GoBack& way) {
  const fs::path data_dir = s.paths.data_dir;
  const fs::path resource_dir = s.paths.resource_dir;
  auto turn = s.data_hold.take_turn();
  if (!turn) {
    s.notifier.show("A backup, a restore or going back is under way; go back once it has finished.", kProductName);
    return;
  }
  // The paths, `way` and the turn are captured by value because this function returns while the
  // thread is still working.
  auto started = s.threads.start_thread("going back", [s, way, data_dir, resource_dir, turn = *turn](std::stop_token) mutable {
    // No server may start on the data while it moves ("Try again", a new
    // key): the hold ends only when the data is whole again.
    turn.hold_data();
    try {
      log_line(data_dir, "Going back from v" + way.from + " to v" + way.to);
      // The server has to stop before go_back, which replaces the data it works on.
      s.server.stop_server();
      auto done = go_back(way, data_dir);
      if (done) {
        // The posted callback carries its own copy of the turn, and this path returns without
        // release_data, so no server starts on the older data before the restart.
        log_line(data_dir, "Went back to v" + way.to + " from v" + way.from + "; restarting");
        // The data stays held until this version has gone.
        (void)s.shell.post([shell = &s.shell, turn] { shell->restart(); });
        return;
      }
      log_line(data_dir, "Could not go back: " + done.error().text);
      s.notifier.show(done.error().text, "Merivane could not go back to version " + way.to);
    } catch (const std::exception& e) {
      log_line(data_dir, std::string("Could not go back: ") + e.what());
      s.notifier.show("Merivane could not go back: an unexpected error occurred; version " + way.from +
                                 " runs on.",
                        kProductName);
    }
    // The version that stays runs on.
    turn.release_data();
    // Comes after release_data, because the hold keeps servers from starting. When the program is
    // quitting no server is launched.
    if (!s.threads.stopping()) s.server.launch_server(data_dir, resource_dir);
  });
  // If the thread was not started its body did not run, so neither the hold nor any change to the
  // data has begun.
  if (!started) s.notifier.show("Merivane is quitting; nothing was changed.", kProductName);
}

}  // namespace merivane
