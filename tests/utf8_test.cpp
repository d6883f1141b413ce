#include "util/utf8.hpp"

#include <gtest/gtest.h>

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
