// The JSON writers: exact bytes stored, results, and that nothing is
// written past the room given (the rest of the buffer keeps its filler).
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "json_emit.h"

namespace {

constexpr int kBuf = 64;
constexpr char kFill = '#';

struct Written {
  int result;
  std::string bytes; // the whole buffer after the call
};

template <typename F> Written run(F &&call) {
  char buf[kBuf];
  memset(buf, kFill, sizeof buf);
  int result = call(buf);
  return {result, std::string(buf, sizeof buf)};
}

// `stored` followed by filler up to the end of the test buffer.
std::string expect_bytes(const std::string &stored) {
  return stored + std::string(kBuf - stored.size(), kFill);
}

struct QuotedCase {
  const char *name;
  std::string text;
  int size;
  std::string stored; // exact bytes stored, NUL included when it fit
  int result;
};

class QuotedStr : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedStr, StoresAndReturns) {
  const QuotedCase &c = GetParam();
  Written w = run(
      [&](char *b) { return json_emit_quoted_str(b, c.size, c.text.c_str()); });
  EXPECT_EQ(w.result, c.result);
  EXPECT_EQ(w.bytes, expect_bytes(c.stored));
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    JsonQuoted, QuotedStr,
    ::testing::Values(
        QuotedCase{"empty", "", 10, "\"\"\0"s, 2},
        QuotedCase{"size_zero", "abc", 0, "", 0},
        QuotedCase{"size_negative", "abc", -5, "", 0},
        QuotedCase{"size_one", "abc", 1, "\"", 0},
        QuotedCase{"quote_and_backslash", "a\"b\\", 20, "\"a\\\"b\\\\\"\0"s, 8},
        QuotedCase{"seven_escapes", "\"\\\b\f\n\r\t", 30,
                   "\"\\\"\\\\\\b\\f\\n\\r\\t\"\0"s, 16},
        // The other bytes below 0x20 in the six-byte form; 0x7f, the
        // solidus and well-formed UTF-8 unchanged.
        QuotedCase{"controls_as_u_escapes", "\x01/\x7f\xc3\xa9\x1f\x0b", 40,
                   "\"\\u0001/\x7f\xc3\xa9\\u001f\\u000b\"\0"s, 24},
        QuotedCase{"cut_inside_u_escape", "a\x02", 6, "\"a\\u00", 5},
        // The closing quotation mark is the last byte that fits: the next
        // writer starts on it.
        QuotedCase{"only_nul_cut", "ab", 4, "\"ab\"", 3},
        QuotedCase{"text_cut", "abcdef", 4, "\"abc", 3},
        // A cut between the backslash and its letter.
        QuotedCase{"cut_inside_escape", "a\"b", 3, "\"a\\", 2},
        QuotedCase{"exact_fit", "ab", 5, "\"ab\"\0"s, 4}),
    [](const auto &info) { return std::string(info.param.name); });

// The quoted writer stores the prefix of '"', the escaped text, '"' and a
// NUL that fits, and returns the count stored less one; checked at every
// size for texts with escapes at the start, the middle and the end.
TEST(JsonWriters, QuotedIsAPrefixAtEveryCut) {
  const std::string texts[] = {"",
                               "plain text",
                               "\"quoted\"",
                               "a\\b\nc\td",
                               "\r\f\b",
                               "trailing\\",
                               "\xc3\xa9t\xc3\xa9 \x01\x1f"};
  for (const std::string &text : texts) {
    std::string full = "\"";
    for (char ch : text) {
      const char *esc = strchr("\"\\\b\f\n\r\t", ch);
      if (ch != 0 && esc != nullptr) {
        full += '\\';
        full += "\"\\bfnrt"[esc - "\"\\\b\f\n\r\t"];
      } else if ((unsigned char)ch < 0x20) {
        char u[8];
        snprintf(u, sizeof u, "\\u%04x", (unsigned char)ch);
        full += u;
      } else {
        full += ch;
      }
    }
    full += "\"";
    full += '\0';
    for (int size = 0; size <= (int)full.size() + 2; ++size) {
      Written w = run(
          [&](char *b) { return json_emit_quoted_str(b, size, text.c_str()); });
      size_t stored = std::min((size_t)size, full.size());
      EXPECT_EQ(w.bytes, expect_bytes(full.substr(0, stored)))
          << text << " size " << size;
      EXPECT_EQ(w.result, stored > 0 ? (int)stored - 1 : 0)
          << text << " size " << size;
    }
  }
}

TEST(JsonWriters, NumbersAndRawText) {
  struct Case {
    const char *what;
    Written w;
    int result;
    std::string stored;
  } cases[] = {
      {"int -1", run([](char *b) { return json_emit_int(b, 10, -1); }), 2,
       "-1\0"s},
      {"int 0", run([](char *b) { return json_emit_int(b, 10, 0); }), 1,
       "0\0"s},
      {"int max", run([](char *b) { return json_emit_int(b, 20, 2147483647); }),
       10, "2147483647\0"s},
      {"int min",
       run([](char *b) { return json_emit_int(b, 20, -2147483647 - 1); }), 11,
       "-2147483648\0"s},
      {"int cut", run([](char *b) { return json_emit_int(b, 3, 12345); }), 5,
       "12\0"s},
      {"int no room", run([](char *b) { return json_emit_int(b, 0, 7); }), 0,
       ""},
      {"double", run([](char *b) { return json_emit_double(b, 20, 0.5); }), 3,
       "0.5\0"s},
      {"double six digits",
       run([](char *b) { return json_emit_double(b, 20, 3.14159265); }), 7,
       "3.14159\0"s},
      {"double exponent",
       run([](char *b) { return json_emit_double(b, 20, 1e20); }), 5,
       "1e+20\0"s},
      {"double no room",
       run([](char *b) { return json_emit_double(b, -1, 1.0); }), 0, ""},
      {"raw", run([](char *b) { return json_emit_raw_str(b, 20, "{\"a\":"); }),
       5, "{\"a\":\0"s},
      {"raw cut",
       run([](char *b) { return json_emit_raw_str(b, 4, "123456789"); }), 9,
       "123\0"s},
      {"raw unescaped",
       run([](char *b) { return json_emit_raw_str(b, 20, "\"\\\t"); }), 3,
       "\"\\\t\0"s},
      {"raw no room", run([](char *b) { return json_emit_raw_str(b, 0, "x"); }),
       0, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.w.result, c.result) << c.what;
    EXPECT_EQ(c.w.bytes, expect_bytes(c.stored)) << c.what;
  }
}

// The integer writer is hand-made for speed; it must store and return
// exactly what snprintf "%ld" would, for every value and every cut.
TEST(JsonWriters, IntMatchesPrintfAtEveryCut) {
  const long values[] = {0, 7, -7, 10, 99, -100, 123456789, LONG_MAX, LONG_MIN};
  for (long v : values) {
    for (int size = 1; size <= 22; ++size) {
      char want[kBuf], got[kBuf];
      memset(want, kFill, sizeof want);
      memset(got, kFill, sizeof got);
      int want_n = snprintf(want, (size_t)size, "%ld", v);
      int got_n = json_emit_int(got, size, v);
      EXPECT_EQ(got_n, want_n) << v << " size " << size;
      EXPECT_EQ(std::string(got, kBuf), std::string(want, kBuf))
          << v << " size " << size;
    }
  }
}

// A WebSocket text frame that is not UTF-8 makes the browser drop the
// connection: every ill-formed byte sequence becomes U+FFFD, one for each
// lead byte and the continuation bytes that still fitted it.
TEST(JsonWriters, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    const char *what;
    std::string text, escaped;
  } cases[] = {
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"},
      {"edges", "\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xf4\x8f\xbf\xbf"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"latin-1", "caf\xe9!", "caf" + R + "!"},
      {"overlong", "\xc0\xaf", R + R},
      {"overlong three", "\xe0\x80\xaf", R + R + R},
      {"surrogate", "\xed\xa0\x80", R + R + R},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"truncated", "\xe2\x82x", R + "x"},
      {"truncated at the end", "\xf0\x9f\x98", R},
      {"invalid leads", "\xf5\xfe\xff", R + R + R},
  };
  for (const Case &c : cases) {
    char got[64];
    int n = json_escape_into(got, sizeof got, c.text.c_str());
    EXPECT_EQ(std::string(got, (size_t)n), c.escaped) << c.what;
    n = json_emit_quoted_str(got, sizeof got, c.text.c_str());
    EXPECT_EQ(std::string(got, (size_t)n), "\"" + c.escaped + "\"") << c.what;
  }
}

TEST(JsonWriters, EscapeInto) {
  struct Case {
    const char *what;
    const char *text;
    int size;
    int result;
    std::string stored;
  } cases[] = {
      {"plain", "Connection refused", 40, 18, "Connection refused\0"s},
      {"escapes", "a\"b\\c\nd\te", 40, 13, "a\\\"b\\\\c\\nd\\te\0"s},
      {"utf8 and control", "\xc3\xa9\x01", 40, 8, "\xc3\xa9\\u0001\0"s},
      // Neither a \u escape nor a character is ever split.
      {"cut before u escape", "ab\x01", 6, 2, "ab\0"s},
      {"cut before character", "ab\xe2\x82\xac", 5, 2, "ab\0"s},
      {"cut before replacement", "ab\xff", 5, 2, "ab\0"s},
      {"cut", "abcdef", 4, 3, "abc\0"s},
      // An escape pair is never split: the lone backslash would eat the
      // closing quotation mark of the message.
      {"cut before pair", "ab\"c", 4, 2, "ab\0"s},
      {"empty", "", 4, 0, "\0"s},
      {"size one", "abc", 1, 0, "\0"s},
      {"no room", "abc", 0, 0, ""},
  };
  for (const Case &c : cases) {
    Written w =
        run([&](char *b) { return json_escape_into(b, c.size, c.text); });
    EXPECT_EQ(w.result, c.result) << c.what;
    EXPECT_EQ(w.bytes, expect_bytes(c.stored)) << c.what;
  }
}

// The builders' pattern: keep a position, advance by each result, clamp at
// the end. A cut never lets the position pass the end.
TEST(JsonWriters, ChainedWritesStayInBuffer) {
  char buf[16];
  memset(buf, kFill, sizeof buf);
  char *end = buf + 10;
  char *p = buf;
  const char *texts[] = {"first", "second", "third"};
  for (const char *t : texts) {
    p += json_emit_quoted_str(p, (int)(end - p), t);
    ASSERT_LE(p, end);
  }
  EXPECT_EQ(std::string(buf, 16), "\"first\"\"s\"" + std::string(6, kFill));
  EXPECT_EQ(p, end - 1);
}

} // namespace
