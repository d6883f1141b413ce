#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <string>
#include <string_view>

namespace utf8 = corvelle::util::utf8;

TEST(utf8, RepairReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain é \xF0\x9F\x98\x80", "plain é \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE1\x80" "A", "\xEF\xBF\xBD" "A"},                              // a cut sequence is one character
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},           // a surrogate was never a start
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // overlong
      {"end\xF0\x9F\x98", "end\xEF\xBF\xBD"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(utf8::repair(c.in), c.out) << c.in;
    EXPECT_TRUE(utf8::is_valid(utf8::repair(c.in)));
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
  }
}

TEST(utf8, TrimAndCutByCharacters) {
  EXPECT_EQ(utf8::trim("\xC2\xA0\t a b\xE3\x80\x80\n"), "a b");
  EXPECT_EQ(utf8::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // a zero-width space is not white space
  EXPECT_EQ(utf8::trim(" \xFF "), "\xFF");
  EXPECT_TRUE(utf8::is_blank("\xE2\x80\xA8 \xC2\x85"));
  EXPECT_EQ(utf8::cut_chars("é\xFFxyz", 3), "é\xFFx");
  EXPECT_EQ(utf8::cut_chars("ab", 5), "ab");
}

namespace {

TEST(utf8, UpperCaseIsFullAndTheSameInEveryLocale) {
  struct Case {
    std::string_view in, upper, first;
  };
  const Case cases[] = {
      {"abc", "ABC", "Abc"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\xA9"},                    // été
      {"stra\xC3\x9F" "e", "STRASSE", "Stra\xC3\x9F" "e"},                               // straße
      {"\xC3\x9F" "a", "SSA", "SSa"},                                                    // ß first
      {"\xEF\xAC\x81" "le", "FILE", "FIle"},                                             // ﬁle (a ligature)
      {"\xC3\xB1o", "\xC3\x91O", "\xC3\x91o"},                                           // ño
      {"\xCE\xB1\xCE\xB2", "\xCE\x91\xCE\x92", "\xCE\x91\xCE\xB2"},                       // αβ
      {"\xD1\x8F", "\xD0\xAF", "\xD0\xAF"},                                              // я
      {"\xC5\x89x", "\xCA\xBCNX", "\xCA\xBCNx"},                                         // ŉ becomes two
      {"istanbul", "ISTANBUL", "Istanbul"},
      {"1 thing", "1 THING", "1 thing"},
      {"", "", ""},
      {"\xFF" "a", "\xEF\xBF\xBD" "A", "\xFF" "a"},                                      // not UTF-8
  };
  auto check = [&](char const* where) {
    for (auto const& c : cases) {
      EXPECT_EQ(utf8::to_upper(c.in), c.upper) << where << ": " << c.in;
      EXPECT_EQ(utf8::upper_first(c.in), c.first) << where << ": " << c.in;
    }
  };
  check("C locale");

  // Under a Turkish locale the process's own upper-casing turns "i" into "İ"; ours does not. The locale is
  // built here, into a folder of the test's own, so the machine needs none installed.
  std::string dir = (std::filesystem::temp_directory_path() / "locale-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string build = "localedef -i tr_TR -f UTF-8 '" + dir + "/tr_TR.UTF-8' >/dev/null 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << "localedef (package locales) could not build tr_TR.UTF-8";
  ::setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_CTYPE, "tr_TR.UTF-8"), nullptr);
  EXPECT_EQ(std::towupper(L'i'), wint_t(0x130)) << "the Turkish locale is not in force";
  check("Turkish locale");
  std::setlocale(LC_CTYPE, "C");
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
}

}  // namespace
