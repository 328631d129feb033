// What the user is told of a download, through the headless shell: the
// shared rules every backend reports a finished or failed download through.
#include <gtest/gtest.h>

#include <fstream>

#include "support/headless_shell.h"
#include "base/bundle_config.h"
#include "support/test_support.h"

namespace merivane {
namespace {

TEST(DownloadNotices, AFinishedDownloadIsNamedAndCanBeOpenedOrShown) {
  testing::TempDir tmp;
  std::filesystem::path file = tmp.path() / "Downloads" / "invoice (1).pdf";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "%PDF-1.4";
  HeadlessShell shell{app_identity()};
  shell.download_completes(file);
  ASSERT_TRUE(shell.run_until([&] { return shell.notifications().size() == 1; }));
  Notification n = shell.notifications()[0];
  EXPECT_EQ(n.title, "Download finished");
  EXPECT_EQ(n.text, "invoice (1).pdf was saved in your Downloads folder.");
  ASSERT_EQ(n.actions.size(), 2u);
  EXPECT_EQ(n.actions[0].id, "open");
  EXPECT_EQ(n.actions[0].label, "Open");
  EXPECT_EQ(n.actions[1].id, "show");
  EXPECT_EQ(n.actions[1].label, "Show in folder");

  ASSERT_TRUE(shell.choose_notification_action(0, "open"));
  ASSERT_TRUE(shell.choose_notification_action(0, "show"));
  ASSERT_TRUE(shell.choose_notification_action(0, "something-else"));
  EXPECT_EQ(shell.opened_externally(), (std::vector<std::string>{"file:" + file.string(), "folder:" + file.string()}));

  // A file gone since (moved, deleted) is not handed to the viewer.
  std::filesystem::remove(file);
  ASSERT_TRUE(shell.choose_notification_action(0, "open"));
  EXPECT_EQ(shell.opened_externally().size(), 2u);
}

TEST(DownloadNotices, AFailedDownloadSaysWhy) {
  HeadlessShell shell{app_identity()};
  shell.download_fails("invoice.pdf", "the practice server no longer has this file");
  ASSERT_TRUE(shell.run_until([&] { return shell.notifications().size() == 1; }));
  Notification n = shell.notifications()[0];
  EXPECT_EQ(n.title, "Download failed");
  EXPECT_EQ(n.text, "invoice.pdf could not be downloaded: the practice server no longer has this file.");
  EXPECT_TRUE(n.actions.empty());
}

}  // namespace
}  // namespace merivane
