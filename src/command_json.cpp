// The one reader of JSON command arguments, over nlohmann-json. Only this
// unit sees the library: the handlers read members through the plain calls
// of command_json.h, and a problem becomes one error text that names the
// member. Parsing never throws (the library's no-exception parse); each
// member's kind is checked before it is read.
#include "command_json.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "json_emit.h"
#include "state.h"

using nlohmann::json;

bool json_args_parse(const char *after_name, struct cmd_args *args) {
  args->json = nullptr;
  if (*after_name != ',') return false;
  const char *begin = after_name + 1;
  json *value = new json(json::parse(begin, begin + strlen(begin), nullptr,
                                     /*allow_exceptions=*/false));
  if (!value->is_object()) {
    delete value;
    return false;
  }
  args->json = value;
  return true;
}

void json_args_free(struct cmd_args *args) {
  delete static_cast<json *>(args->json);
  args->json = nullptr;
}

static const json *object_of(const struct json_obj *o) {
  return static_cast<const json *>(o->value);
}

void json_read_begin(struct json_reader *r, const struct cmd_args *args) {
  r->name = args->name;
  r->top.value = args->fits ? args->json : nullptr;
  r->top.path[0] = '\0';
  r->problem[0] = '\0';
  if (!args->fits) json_read_fail(r, "not a JSON object");
}

bool json_read_ok(const struct json_reader *r) { return r->problem[0] == '\0'; }

void json_read_fail(struct json_reader *r, const char *problem) {
  if (!json_read_ok(r)) return;
  snprintf(r->problem, sizeof r->problem, "%s", problem);
}

// A member's name as the problems give it: "key", or "outer.key" inside a
// nested object. A name that came from the page is cut short (never inside
// a UTF-8 sequence) and its control bytes shown as "?", so that the error
// text stays one readable line.
static void member_label(char *dst, size_t size, const struct json_obj *o,
                         const char *key) {
  char shown[48];
  size_t n = 0;
  for (const unsigned char *s = (const unsigned char *)key;
       *s != 0 && n < sizeof shown - 1; ++s)
    shown[n++] = *s < 0x20 ? '?' : (char)*s;
  // A cut inside a UTF-8 sequence drops the whole sequence.
  while (n > 0 && ((unsigned char)key[n] & 0xC0) == 0x80)
    --n;
  shown[n] = '\0';
  // Cut at `size` as snprintf would, written out so the compiler does not
  // warn about a cut that is meant.
  std::string label = o->path;
  if (!label.empty()) label += '.';
  label += shown;
  label.resize(std::min(label.size(), size - 1));
  memcpy(dst, label.c_str(), label.size() + 1);
}

// Records "\"<member>\" <problem>".
static void member_fail(struct json_reader *r, const struct json_obj *o,
                        const char *key, const char *problem) {
  if (!json_read_ok(r)) return;
  char label[112];
  member_label(label, sizeof label, o, key);
  snprintf(r->problem, sizeof r->problem, "\"%s\" %s", label, problem);
}

// The member's value, or nullptr: absent (a problem when `required`), or a
// problem found before.
static const json *member(struct json_reader *r, const struct json_obj *o,
                          const char *key, bool required) {
  const json *obj = object_of(o);
  if (!json_read_ok(r) || obj == nullptr) return nullptr;
  auto it = obj->find(key);
  if (it != obj->end()) return &*it;
  if (required) member_fail(r, o, key, "is missing");
  return nullptr;
}

// What keeps a text from going to MPD as one argument, or nullptr: MPD's
// protocol is one command per line, and a NUL would cut the text short
// without a word.
static const char *argument_problem(const std::string &text) {
  if (text.find('\n') != std::string::npos)
    return "must not contain a line feed";
  if (text.find('\0') != std::string::npos)
    return "must not contain a NUL character";
  return nullptr;
}

bool json_has(const struct json_obj *o, const char *key) {
  const json *obj = object_of(o);
  return obj != nullptr && obj->contains(key);
}

void json_read_only(struct json_reader *r, const struct json_obj *o,
                    const char *const *keys, int count) {
  const json *obj = object_of(o);
  if (!json_read_ok(r) || obj == nullptr) return;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    bool known = false;
    for (int i = 0; i < count && !known; ++i)
      known = it.key() == keys[i];
    if (!known) {
      member_fail(r, o, it.key().c_str(), "is unknown");
      return;
    }
  }
}

const char *json_read_text(struct json_reader *r, const struct json_obj *o,
                           const char *key) {
  const json *v = member(r, o, key, true);
  if (v == nullptr) return "";
  if (!v->is_string()) {
    member_fail(r, o, key, "must be a string");
    return "";
  }
  const std::string &text = v->get_ref<const std::string &>();
  if (text.empty())
    member_fail(r, o, key, "is empty");
  else if (const char *problem = argument_problem(text))
    member_fail(r, o, key, problem);
  return json_read_ok(r) ? text.c_str() : "";
}

int json_read_text_members(struct json_reader *r, const struct json_obj *o,
                           const char **keys, const char **values, int max) {
  const json *obj = object_of(o);
  if (!json_read_ok(r) || obj == nullptr) return -1;
  if (obj->size() > (size_t)max) {
    char problem[JSON_PROBLEM_SIZE];
    snprintf(problem, sizeof problem, "\"%s\" has more than %d members",
             o->path, max);
    json_read_fail(r, problem);
    return -1;
  }
  int n = 0;
  for (auto it = obj->begin(); it != obj->end(); ++it, ++n) {
    const char *problem =
        it->is_string() ? argument_problem(it->get_ref<const std::string &>())
                        : "must be a string";
    if (problem != nullptr) {
      member_fail(r, o, it.key().c_str(), problem);
      return -1;
    }
    keys[n] = it.key().c_str();
    values[n] = it->get_ref<const std::string &>().c_str();
  }
  return n;
}

void json_read_member_fail(struct json_reader *r, const struct json_obj *o,
                           const char *key, const char *problem) {
  member_fail(r, o, key, problem);
}

uint32_t json_read_unsigned(struct json_reader *r, const struct json_obj *o,
                            const char *key, bool required, uint32_t fallback) {
  const json *v = member(r, o, key, required);
  if (v == nullptr) return json_read_ok(r) ? fallback : 0;
  if (!v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) {
    member_fail(r, o, key, "must be a whole number from 0 to 4294967295");
    return 0;
  }
  return (uint32_t)v->get<uint64_t>();
}

long json_read_integer(struct json_reader *r, const struct json_obj *o,
                       const char *key) {
  const json *v = member(r, o, key, true);
  if (v == nullptr) return 0;
  bool fits =
      v->is_number_integer() &&
      (!v->is_number_unsigned() ||
       v->get<uint64_t>() <= (uint64_t)std::numeric_limits<long>::max());
  if (!fits) {
    member_fail(r, o, key, "must be a whole number");
    return 0;
  }
  return v->get<long>();
}

bool json_read_bool(struct json_reader *r, const struct json_obj *o,
                    const char *key) {
  const json *v = member(r, o, key, false);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    member_fail(r, o, key, "must be true or false");
    return false;
  }
  return v->get<bool>();
}

int json_read_choice(struct json_reader *r, const struct json_obj *o,
                     const char *key, const char *const *choices, int count) {
  const json *v = member(r, o, key, true);
  if (v == nullptr) return -1;
  if (v->is_string())
    for (int i = 0; i < count; ++i)
      if (v->get_ref<const std::string &>() == choices[i]) return i;
  // "must be a, b or c"
  char problem[JSON_PROBLEM_SIZE] = "must be ";
  for (int i = 0; i < count; ++i) {
    const char *glue = i == 0 ? "" : i == count - 1 ? " or " : ", ";
    size_t used = strlen(problem);
    snprintf(problem + used, sizeof problem - used, "%s%s", glue, choices[i]);
  }
  member_fail(r, o, key, problem);
  return -1;
}

bool json_read_object(struct json_reader *r, const struct json_obj *o,
                      const char *key, struct json_obj *out) {
  out->value = nullptr;
  member_label(out->path, sizeof out->path, o, key);
  const json *v = member(r, o, key, true);
  if (v == nullptr) return false;
  if (!v->is_object()) {
    member_fail(r, o, key, "must be an object");
    return false;
  }
  out->value = v;
  return true;
}

int json_command_error(char *buffer, const char *name, const char *problem) {
  std::string text = std::string(name) + ": " + problem;
  return json_error_message(buffer, OUT_BUF_SIZE, ERROR_FORM_COMMAND,
                            text.c_str());
}

int json_read_refusal(const struct json_reader *r, char *buffer) {
  return json_command_error(buffer, r->name, r->problem);
}
