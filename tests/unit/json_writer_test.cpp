// The bounded message writer: a piece that does not fit stops the message,
// an element that does not fit is taken back whole, the closing pieces fit
// into the room kept for them, and no byte lands past the buffer.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "json_emit.h"

namespace {

// A buffer of `size` usable bytes followed by filler that must stay.
struct Buffer {
  static constexpr int kGuard = 16;
  char bytes[256 + kGuard];
  int size;
  explicit Buffer(int n) : size(n) { memset(bytes, '#', sizeof bytes); }
  bool guard_intact() const {
    for (int i = size; i < size + kGuard; ++i)
      if (bytes[i] != '#') return false;
    return true;
  }
};

std::string text_of(const json_writer &w) {
  return std::string(w.start, (size_t)json_length(&w));
}

TEST(JsonWriter, PiecesUntilOneDoesNotFit) {
  Buffer b(24);
  json_writer w;
  json_begin(&w, b.bytes, b.size, 0);
  json_put_raw(&w, "{\"n\":");
  json_put_int(&w, -42);
  json_put_raw(&w, ",\"s\":");
  json_put_quoted(&w, "a\"b");
  EXPECT_FALSE(w.full);
  EXPECT_EQ(text_of(w), "{\"n\":-42,\"s\":\"a\\\"b\"");
  EXPECT_EQ(*w.pos, '\0');

  json_put_quoted(&w, "too long for the rest");
  EXPECT_TRUE(w.full);
  json_put_raw(&w, "}"); // nothing more once full
  json_put_int(&w, 7);
  EXPECT_EQ(text_of(w), "{\"n\":-42,\"s\":\"a\\\"b\"");
  EXPECT_TRUE(b.guard_intact());
}

// Each writer stops at the last byte: a piece that would need the byte
// after it (for its NUL) does not fit.
TEST(JsonWriter, APieceFitsOnlyWithItsNul) {
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    Buffer b(4);
    json_writer w;
    json_begin(&w, b.bytes, b.size, 0);
    if (kind == 0) json_put_raw(&w, "abc");
    if (kind == 1) json_put_int(&w, 123);
    if (kind == 2) json_put_quoted(&w, "a");
    EXPECT_FALSE(w.full);
    EXPECT_EQ(json_length(&w), 3);
    if (kind == 0) json_put_raw(&w, "d");
    if (kind == 1) json_put_int(&w, 4);
    if (kind == 2) json_put_quoted(&w, "");
    EXPECT_TRUE(w.full);
    EXPECT_EQ(json_length(&w), 3);
    EXPECT_TRUE(b.guard_intact());
  }
}

TEST(JsonWriter, AnElementThatDoesNotFitIsTakenBackWhole) {
  // Three elements take 38 bytes; the fourth's opening still fits below
  // the kept room, its value does not.
  Buffer b(50);
  json_writer w;
  json_begin(&w, b.bytes, b.size, 4);
  json_put_raw(&w, "[");
  const char *items[] = {"one", "two", "three", "four", "five"};
  int shown = 0;
  for (const char *item : items) {
    json_mark(&w);
    json_put_raw(&w, shown ? ",{\"v\":" : "{\"v\":");
    json_put_quoted(&w, item);
    json_put_raw(&w, "}");
    if (!json_element_fits(&w)) break;
    ++shown;
  }
  json_put_closing(&w, "]");
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(text_of(w), "[{\"v\":\"one\"},{\"v\":\"two\"},{\"v\":\"three\"}]");
  EXPECT_EQ(*w.pos, '\0');
  EXPECT_TRUE(b.guard_intact());
}

TEST(JsonWriter, ErrorMessageInBothForms) {
  char out[128];
  int n = json_error_message(out, sizeof out, ERROR_FORM_LINK, "no \"x\"\n");
  EXPECT_EQ(std::string(out, (size_t)n),
            "{\"type\":\"error\",\"data\":\"no \\\"x\\\"\\n\"}");
  n = json_error_message(out, sizeof out, ERROR_FORM_COMMAND, "No such song");
  EXPECT_EQ(std::string(out, (size_t)n),
            "{\"type\":\"error\", \"data\": \"No such song\"}");
  EXPECT_EQ(out[n], '\0');
}

// A text longer than the buffer is cut before an escape pair, never inside
// one, and the message is still closed.
TEST(JsonWriter, LongErrorTextIsCutAndClosed) {
  std::string text(60, '"');
  for (int size = 30; size <= 40; ++size) {
    SCOPED_TRACE(size);
    Buffer b(size);
    int n = json_error_message(b.bytes, b.size, ERROR_FORM_LINK, text.c_str());
    std::string msg(b.bytes, (size_t)n);
    EXPECT_LT(n, size);
    EXPECT_EQ(msg.rfind("{\"type\":\"error\",\"data\":\"", 0), 0u);
    ASSERT_GE(msg.size(), 2u);
    EXPECT_EQ(msg.substr(msg.size() - 2), "\"}");
    std::string body = msg.substr(24, msg.size() - 26);
    EXPECT_EQ(body.size() % 2, 0u) << body;
    EXPECT_TRUE(b.guard_intact());
  }
}

} // namespace
