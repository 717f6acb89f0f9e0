// A small strict JSON reader for the listing tests: parses one message into
// a tree (objects keep their key order) and refuses anything that is not
// JSON, such as a trailing comma, a lone backslash or a raw control byte.
#pragma once

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Turns one message into a tree that tests can query by key. parse_json starts a Reader at the
// first byte; its value method picks a branch from the next character and calls itself for members
// and items. The Reader's methods share the cursor i, which only moves forward, so nothing is
// retried after a failed match. A false result passes straight up, and parse_json then drops the
// partly filled tree.
struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;                           // Array
  std::vector<std::pair<std::string, Json>> members; // Object, in order

  // Scans in order, so the first of two equal keys wins. The pointer refers into this tree and is
  // valid only while the tree lives unchanged.
  const Json *get(const std::string &key) const {
    for (const auto &m : members)
      if (m.first == key) return &m.second;
    return nullptr;
  }
  // Member text, "" when absent or not a string.
  std::string str(const std::string &key) const {
    const Json *v = get(key);
    return v && v->kind == String ? v->text : "";
  }
  // The odd fallback keeps a missing member from passing for a real 0 or -1.
  long num(const std::string &key) const {
    const Json *v = get(key);
    return v && v->kind == Number ? (long)v->number : -999999;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto &m : members)
      k.push_back(m.first);
    return k;
  }
};

namespace json_detail {

struct Reader {
  const std::string &s;
  size_t i = 0;
  bool ok = true;

  void ws() {
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
      ++i;
  }
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // compare shortens the range at the end of the text, so a cut-off word is simply unequal.
  // Letters after a match, as in "trueish", fail later, where a comma, a bracket or the end is
  // due.
  bool word(const char *w) {
    size_t n = strlen(w);
    if (s.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  }
  bool string(std::string &out) {
    if (!eat('"')) return false;
    while (i < s.size()) {
      // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the control byte
      // test.
      unsigned char c = (unsigned char)s[i++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += (char)c;
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i + 4 > s.size()) return false;
        unsigned v = (unsigned)strtoul(s.substr(i, 4).c_str(), nullptr, 16);
        i += 4;
        if (v < 0x80)
          out += (char)v;
        else
          out += '?'; // not produced by kelp; only its validity matters
        break;
      }
      default: return false;
      }
    }
    return false;
  }
  bool number(double &out) {
    size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !isdigit((unsigned char)s[i])) return false;
    // "01" is refused here, while "0" and "0.5" go on.
    if (s[i] == '0' && i + 1 < s.size() && isdigit((unsigned char)s[i + 1]))
      return false;
    // Gathers loosely and leaves the form to strtod: "1-2" is taken whole, strtod stops at the
    // '-', and the number is refused.
    while (i < s.size() &&
           (isdigit((unsigned char)s[i]) || s[i] == '.' || s[i] == 'e' ||
            s[i] == 'E' || s[i] == '+' || s[i] == '-'))
      ++i;
    char *end = nullptr;
    std::string t = s.substr(start, i - start);
    out = strtod(t.c_str(), &end);
    return end && *end == '\0';
  }
  bool value(Json &v, int depth) {
    // Bounds the recursion: the outermost value has depth 0, so a value inside 64 containers still
    // parses and one deeper fails.
    if (depth > 64) return false;
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{') {
      ++i;
      v.kind = Json::Object;
      if (eat('}')) return true;
      do {
        std::string key;
        Json member;
        if (!string(key) || !eat(':') || !value(member, depth + 1))
          return false;
        v.members.emplace_back(std::move(key), std::move(member));
      } while (eat(','));
      return eat('}');
    }
    if (c == '[') {
      ++i;
      v.kind = Json::Array;
      if (eat(']')) return true;
      // After a comma another item must follow: in "[1,]" value meets the ']', falls through to
      // number and fails.
      do {
        Json item;
        if (!value(item, depth + 1)) return false;
        v.items.push_back(std::move(item));
      } while (eat(','));
      return eat(']');
    }
    if (c == '"') {
      v.kind = Json::String;
      return string(v.text);
    }
    if (word("true")) {
      v.kind = Json::Bool;
      v.boolean = true;
      return true;
    }
    if (word("false")) {
      v.kind = Json::Bool;
      return true;
    }
    // The kind stays at its default, Null, because callers pass a fresh Json.
    if (word("null")) return true;
    v.kind = Json::Number;
    return number(v.number);
  }
};

} // namespace json_detail

// The parsed message, or none when `text` is not exactly one JSON value.
inline std::optional<Json> parse_json(const std::string &text) {
  json_detail::Reader r{text};
  Json v;
  if (!r.value(v, 0)) return std::nullopt;
  r.ws();
  if (r.i != text.size()) return std::nullopt;
  return v;
}
