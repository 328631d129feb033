#include "platform/downloads.h"

#include <gtest/gtest.h>

#include <set>

namespace merivane {
namespace {

TEST(DownloadFileName, KeepsTheNameInsideTheFolder) {
  struct Case {
    std::string suggested;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"invoice-2024-03.pdf", "invoice-2024-03.pdf"},
      {"Rechnung März.pdf", "Rechnung März.pdf"},
      // Directories are never followed: only the last component counts.
      {"../../.bashrc", "bashrc"},
      {"../../../etc/passwd", "passwd"},
      {"/etc/cron.d/job", "job"},
      {"reports/2024/summary.csv", "summary.csv"},
      {"..\\..\\windows\\notes.txt", "notes.txt"},
      {"notes/", std::nullopt},
      // Nothing hidden, nothing that names the folder or its parent.
      {".hidden.pdf", "hidden.pdf"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" invoice.pdf. ", "invoice.pdf"},
      // Control characters and the marks that reorder text make a name
      // that is not what it shows.
      {"invoice\n.pdf", std::nullopt},
      {std::string("in\0voice.pdf", 11), std::nullopt},
      {"invoice\x7f.pdf", std::nullopt},
      {"invoice\xc2\x85.pdf", std::nullopt},             // NEL, a C1 control
      {"invoice\xe2\x80\xae" "fdp.exe", std::nullopt},  // RIGHT-TO-LEFT OVERRIDE
      {"\xff\xfe.pdf", std::nullopt},                   // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
}

TEST(DownloadFileName, LongNamesAreCutKeepingTheExtension) {
  std::string stem(300, 'a');
  auto name = download_file_name(stem + ".pdf");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 200u);
  EXPECT_TRUE(name->ends_with("aaa.pdf"));
  // A cut never splits a character.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "é";
  name = download_file_name(accents + ".pdf");
  ASSERT_TRUE(name);
  EXPECT_LE(name->size(), 200u);
  EXPECT_TRUE(name->ends_with("é.pdf"));
  // What follows the last dot is no extension when it is that long.
  name = download_file_name("report." + stem);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 200u);
}

TEST(UniqueDownloadName, NumbersTheNameUntilItIsFree) {
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"invoice.pdf", {}, "invoice.pdf"},
      {"invoice.pdf", {"invoice.pdf"}, "invoice (1).pdf"},
      {"invoice.pdf", {"invoice.pdf", "invoice (1).pdf", "invoice (2).pdf"}, "invoice (3).pdf"},
      {"invoice.pdf", {"invoice (1).pdf"}, "invoice.pdf"},
      {"notes", {"notes"}, "notes (1)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"download", {"download"}, "download (1)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unique_download_name(c.name, [&](const std::string& n) { return c.taken.contains(n); }), c.chosen)
        << c.name;
  EXPECT_EQ(unique_download_name("x.pdf", [](const std::string&) { return true; }), std::nullopt);
}

TEST(DownloadTexts, NameTheFileAndTheFolder) {
  EXPECT_EQ(download_saved_text("/home/jane/Downloads/invoice (1).pdf"),
            "invoice (1).pdf was saved in your Downloads folder.");
  EXPECT_EQ(download_failed_text("invoice.pdf", "the connection to the practice server broke off"),
            "invoice.pdf could not be downloaded: the connection to the practice server broke off.");
}

}  // namespace
}  // namespace merivane
