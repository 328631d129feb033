#include "dashboard/outside_links.h"

#include <gtest/gtest.h>

#include <string>

namespace merivane {
namespace {

const std::vector<std::string> kPractice = {"guide.merivane.example", "merivane.example"};

// A query of `n` bytes after "?q=" (n counts the "q=" too).
std::string with_query(std::string base, size_t n) { return base + "?q=" + std::string(n - 2, 'a'); }

TEST(OutsideLinks, WhatAClickMayHandToTheDesktopWithoutAQuestion) {
  using Q = OutsideQuestion;
  struct Case {
    std::string address;
    bool as_shown;
    Q expected;
  };
  const Case cases[] = {
      // Shown as they stand, short: opened at once.
      {"https://example.com/merivane/guide", true, Q::None},
      {"https://example.com/help?topic=backups#restore", true, Q::None},
      {"mailto:support@example.com", true, Q::None},
      {"mailto:support@example.com?subject=Hello", true, Q::None},
      {"tel:+4930123456", true, Q::None},
      // Made or changed by a script during the click.
      {"https://example.com/merivane/guide", false, Q::Browser},
      {"mailto:support@example.com", false, Q::Mail},
      {"tel:+4930123456", false, Q::Browser},
      // A query or fragment past the limit, at the limit, and just below it.
      {with_query("https://example.com/c", kShortQueryBytes + 1), true, Q::Browser},
      {with_query("https://example.com/c", kShortQueryBytes), true, Q::None},
      {"https://example.com/c#" + std::string(kShortQueryBytes + 1, 'x'), true, Q::Browser},
      {"https://example.com/c?" + std::string(40, 'x') + "#" + std::string(40, 'y'), true, Q::Browser},
      {"https://example.com/c?" + std::string(32, 'x') + "#" + std::string(32, 'y'), true, Q::None},
      {with_query("mailto:a@example.com", kShortQueryBytes + 1), true, Q::Mail},
      // A mail that carries content, however it spells the field.
      {"mailto:a@example.com?body=Client%20list", true, Q::Mail},
      {"mailto:a@example.com?subject=x&BODY=notes", true, Q::Mail},
      {"mailto:a@example.com?b%6Fdy=notes", true, Q::Mail},
      {"mailto:a@example.com?attach=/home/u/notes.txt", true, Q::Mail},
      {"mailto:a@example.com?Attachment=notes.pdf", true, Q::Mail},
      // The practice's own hosts: never a question.
      {"https://guide.merivane.example/start?from=" + std::string(200, 'x'), false, Q::None},
      {"HTTPS://Merivane.Example/help", false, Q::None},
      {"mailto:support@merivane.example?body=My%20question", false, Q::None},
      {"mailto:support@MERIVANE.example,help@guide.merivane.example", false, Q::None},
      // ... and only those hosts: look-alikes, other recipients, user names.
      {"https://guide.merivane.example.evil.example/", false, Q::Browser},
      {"https://evil.example/guide.merivane.example", false, Q::Browser},
      {"https://merivane.example@evil.example/", false, Q::Browser},
      {"https://guide.merivane.example.:443/", false, Q::Browser},
      {"mailto:support@merivane.example,someone@evil.example?body=notes", true, Q::Mail},
      {"mailto:support@merivane.example?cc=someone@evil.example&body=notes", true, Q::Mail},
      {"mailto:support@merivane.example?to=someone%40evil.example&body=x", true, Q::Mail},
      {"mailto:?body=notes", true, Q::Mail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outside_question(c.address, c.as_shown, kPractice), c.expected)
        << c.address << (c.as_shown ? " (as shown)" : " (changed)");
  // A build that lists no hosts exempts nothing.
  EXPECT_EQ(outside_question("https://guide.merivane.example/", false, {}), Q::Browser);
}

}  // namespace
}  // namespace merivane
