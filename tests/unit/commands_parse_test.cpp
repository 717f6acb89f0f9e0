// Command lookup and the argument forms, without MPD: prefix matching with
// its first-match order, the comma positions of text arguments, and the
// field splitting that decides whether a command runs.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "command_json.h"
#include "commands.h"

namespace {

TEST(CommandTable, EveryNameFindsItsOwnIndex) {
  for (int i = 0; i < MPD_CMD_COUNT; ++i) {
    ASSERT_NE(mpd_cmd_strs[i], nullptr) << i;
    EXPECT_EQ(lookup_command(mpd_cmd_strs[i]), i) << mpd_cmd_strs[i];
    std::string with_args = std::string(mpd_cmd_strs[i]) + ",1,x";
    EXPECT_EQ(lookup_command(with_args.c_str()), i) << with_args;
  }
  EXPECT_STREQ(mpd_cmd_strs[CMD_SET_VOLUME], "MPD_API_SET_VOLUME");
  EXPECT_STREQ(mpd_cmd_strs[CMD_TOGGLE_REPEAT], "MPD_API_TOGGLE_REPEAT");
}

// A row runs on the MPD thread or on the loop, never both, never neither;
// the programs' commands are the loop's.
TEST(CommandTable, EveryRowHasOneHandlerOnItsThread) {
  for (const command_row &row : command_table)
    EXPECT_NE(row.run == nullptr, row.on_loop == nullptr) << row.name;
  for (int i : {CMD_SYSTEM_REBOOT, CMD_SYSTEM_POWEROFF, CMD_ACTIVATE_PLUGIN,
                CMD_INPLACE_UPDATE, CMD_GET_DASHBOARD, CMD_SET_MPDHOST})
    EXPECT_NE(command_table[i].on_loop, nullptr) << command_table[i].name;
}

TEST(CommandTable, LookupIsAPrefixTestWithFirstMatch) {
  struct {
    const char *text;
    int index;
  } cases[] = {
      {"MPD_API_SEARCH2,4,x", 17},  {"MPD_API_SEARCH,x", 18},
      {"MPD_API_SEARCH_2,x", 18}, // found by prefix, dropped later
      {"MPD_API_RM_TRACKX,5", 13},  {"SYSTEM_REBOOTNOW", 0},
      {"MPD_API_SET_VOLUME", 19},   {"MPD_API_SET_VOLUM", -1},
      {"mpd_api_set_volume,4", -1}, {"", -1},
      {" MPD_API_RM_ALL", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lookup_command(c.text), c.index) << c.text;
}

// The JSON-form commands stand after the 36 and shadow none of them: every
// text that found one of the 36 still finds it, and each new name finds
// its own row.
TEST(CommandTable, JsonFormCommandsShadowNoneOfThe36) {
  for (int i = 0; i < MPD_CMD_COUNT; ++i)
    for (const char *tail : {"", ",", ",1,x", ",{}", "X,{}"}) {
      std::string text = std::string(mpd_cmd_strs[i]) + tail;
      EXPECT_EQ(lookup_command(text.c_str()), i) << text;
    }
  for (int i = MPD_CMD_COUNT; i < CMD_ROW_COUNT; ++i) {
    std::string name = command_table[i].name;
    EXPECT_EQ(command_table[i].form, ARGS_JSON) << name;
    EXPECT_EQ(lookup_command(name.c_str()), i) << name;
    EXPECT_EQ(lookup_command((name + ",{}").c_str()), i) << name;
    for (int j = 0; j < i; ++j)
      EXPECT_NE(name.rfind(command_table[j].name, 0), 0u)
          << name << " begins with " << command_table[j].name;
  }
  EXPECT_EQ(lookup_command("MPD_API_QUEUE_ADD,{}"), CMD_QUEUE_ADD);
}

TEST(CommandArgs, ArgumentsStartAfterTheFirstAndSecondComma) {
  char text[] = "MPD_API_GET_BROWSE,500,a,b";
  EXPECT_STREQ(get_arg1(text), "500,a,b");
  EXPECT_STREQ(get_arg2(text), "a,b");
  char lead[] = "MPD_API_ADD_TRACK,,x";
  EXPECT_STREQ(get_arg1(lead), ",x");
}

TEST(CommandArgs, FieldsSkipEmptyOnesLikeStrtok) {
  struct {
    const char *text;
    std::vector<std::string> fields;
  } cases[] = {
      {"A,b,c", {"A", "b", "c"}},
      {"A,,b,,,c,", {"A", "b", "c"}},
      {",A,b", {"A", "b"}},
      {"A,", {"A"}},
      {",,,", {}},
      {"A,\"q\" x,y", {"A", "\"q\" x", "y"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    cmd_fields f;
    ASSERT_TRUE(split_fields(c.text, &f));
    ASSERT_EQ(f.count, (int)c.fields.size());
    for (int i = 0; i < f.count; ++i)
      EXPECT_EQ(f.field[i], c.fields[i]);
    free_fields(&f);
  }
  // More fields than kept: the first ones are there, the text untouched.
  const char *text = "A,1,2,3,4,5,6,7";
  cmd_fields f;
  ASSERT_TRUE(split_fields(text, &f));
  EXPECT_EQ(f.count, CMD_MAX_FIELDS);
  EXPECT_STREQ(f.field[CMD_MAX_FIELDS - 1], "4");
  EXPECT_STREQ(text, "A,1,2,3,4,5,6,7");
  free_fields(&f);
}

// Reads `text` as the command it begins with would be read.
struct Read {
  bool fits;
  cmd_args args;
  std::string text; // the args point into it
};

void read_as_dispatched(const char *text, Read *r) {
  r->text = text;
  int index = lookup_command(text);
  ASSERT_GE(index, 0) << text;
  const command_row &row = command_table[index];
  r->fits = read_command_args(row.name, row.form, r->text.data(), &r->args);
}

TEST(CommandArgs, FieldCheckNeedsTheExactNameAndEnoughFields) {
  struct {
    const char *text;
    bool ok;
  } cases[] = {
      {"MPD_API_ADD_TRACK,a,b", true}, {"MPD_API_ADD_TRACK,,x", true},
      {"MPD_API_ADD_TRACK,", false},   {"MPD_API_ADD_TRACK", false},
      {"MPD_API_ADD_TRACKS,a", false}, {"MPD_API_GET_BROWSE,0,/", true},
      {"MPD_API_GET_BROWSE,0", false}, {"MPD_API_GET_BROWSE,0,", false},
  };
  for (const auto &c : cases) {
    Read r;
    read_as_dispatched(c.text, &r);
    EXPECT_EQ(r.fits, c.ok) << c.text;
    free_command_args(&r.args);
  }
}

// The numbers as sscanf's "%u" reads them after the name and its comma.
TEST(CommandArgs, NumbersAreReadAsScanfReadsThem) {
  struct {
    const char *text;
    bool fits;
    unsigned a, b;
  } cases[] = {
      {"MPD_API_RM_TRACK,5", true, 5, 0},
      {"MPD_API_RM_TRACK, 7x", true, 7, 0},
      {"MPD_API_RM_TRACK,-1", true, 4294967295u, 0},
      {"MPD_API_RM_TRACK,", false, 0, 0},
      {"MPD_API_RM_TRACK", false, 0, 0},
      {"MPD_API_RM_TRACKX,5", false, 0, 0},
      {"MPD_API_RM_TRACK ,5", false, 0, 0},
      {"MPD_API_SET_VOLUME,40", true, 40, 0},
      {"MPD_API_SET_VOLUME,40d", true, 40, 0},
      {"MPD_API_RM_RANGE,2,9", true, 2, 9},
      {"MPD_API_RM_RANGE,2", false, 0, 0},
      {"MPD_API_RM_RANGE,2,,9", false, 0, 0},
      {"MPD_API_TOGGLE_OUTPUT,1,0,junk", true, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Read r;
    read_as_dispatched(c.text, &r);
    EXPECT_EQ(r.fits, c.fits);
    if (c.fits) {
      EXPECT_EQ(r.args.number[0], c.a);
      EXPECT_EQ(r.args.number[1], c.b);
    }
    free_command_args(&r.args);
  }
}

// Text arguments come from the raw text with their commas; values come as
// split; a line feed never reaches MPD.
TEST(CommandArgs, TextsKeepTheirCommasAndValuesAreSplit) {
  struct {
    const char *text;
    bool fits;
    long number;
    const char *arg; // the text argument, or the first value
    const char *second, *third;
  } cases[] = {
      {"MPD_API_ADD_TRACK,a,b", true, 0, "a,b", nullptr, nullptr},
      {"MPD_API_ADD_TRACK,,x", true, 0, ",x", nullptr, nullptr},
      {"MPD_API_ADD_TRACK,\"q\"", true, 0, "\"q\"", nullptr, nullptr},
      {"MPD_API_ADD_TRACK,a\nclear", false, 0, nullptr, nullptr, nullptr},
      {"MPD_API_GET_BROWSE,500,a,b", true, 500, "a,b", nullptr, nullptr},
      {"MPD_API_GET_BROWSE,x,/", true, 0, "/", nullptr, nullptr},
      {"MPD_API_GET_BROWSE,-1,/", true, -1, "/", nullptr, nullptr},
      {"MPD_API_SEARCH2,-2,x,y", true, -2, "x,y", nullptr, nullptr},
      {"MPD_API_SEARCH2,1,x\ny", false, 0, nullptr, nullptr, nullptr},
      {"MPD_API_SEARCH_2,x", false, 0, nullptr, nullptr, nullptr},
      {"ACTIVATE_PLUGIN,/d", true, 0, "/d", nullptr, nullptr},
      {"ACTIVATE_PLUGIN,/d,\"a b\" c,more", true, 0, "/d", "\"a b\" c", "more"},
      {"ACTIVATE_PLUGIN", false, 0, nullptr, nullptr, nullptr},
      {"MPD_API_SET_MPDHOST,,//s,,u,p,q", true, 0, "//s", "u", "p"},
      {"MPD_API_SET_MPDPASS,se,cret", true, 0, "se", nullptr, nullptr},
      {"MPD_API_SET_MPDPASS,a\npassword b", false, 0, nullptr, nullptr,
       nullptr},
      {"MPD_API_SET_MPDPASS,", false, 0, nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Read r;
    read_as_dispatched(c.text, &r);
    EXPECT_EQ(r.fits, c.fits);
    const cmd_args &a = r.args;
    if (c.fits && a.text != nullptr) {
      EXPECT_STREQ(a.text, c.arg);
      EXPECT_EQ((unsigned)a.value_number, (unsigned)c.number);
    } else if (c.fits) {
      EXPECT_STREQ(a.value[0], c.arg);
      EXPECT_STREQ(a.value[1], c.second);
      EXPECT_STREQ(a.value[2], c.third);
    }
    free_command_args(&r.args);
  }
  // The command text itself is left as it was.
  Read r;
  read_as_dispatched("ACTIVATE_PLUGIN,/d,x", &r);
  EXPECT_EQ(r.text, "ACTIVATE_PLUGIN,/d,x");
  free_command_args(&r.args);
}

// The reader of the JSON form: a member name from the page appears in the
// problem cut short, never inside a UTF-8 sequence, with its control bytes
// shown as "?"; the first problem stays.
TEST(CommandJson, ProblemsNameTheMemberReadably) {
  std::string key;
  for (int i = 0; i < 40; ++i)
    key += "\xC3\xA9"; // 80 bytes of two-byte characters
  struct {
    std::string text;
    std::string problem;
  } cases[] = {
      {"MPD_API_QUEUE_ADD,{\"" + key + "\":1}",
       "\"" + key.substr(0, 46) + "\" is unknown"},
      {"MPD_API_QUEUE_ADD,{\"a\\u0001b\":1}", "\"a?b\" is unknown"},
  };
  // Nesting as deep as a WebSocket message allows is read and freed
  // without running out of stack.
  std::string deep = "MPD_API_QUEUE_ADD,{\"" + key +
                     "\":" + std::string(30000, '[') + std::string(30000, ']') +
                     "}";
  cases[0].text = deep;
  for (const auto &c : cases) {
    Read r;
    read_as_dispatched(c.text.c_str(), &r);
    ASSERT_TRUE(r.fits) << c.text.substr(0, 100);
    json_reader reader;
    json_read_begin(&reader, &r.args);
    static const char *const none[] = {"uri"};
    json_read_only(&reader, &reader.top, none, 1);
    json_read_fail(&reader, "a later problem");
    EXPECT_EQ(reader.problem, c.problem);
    free_command_args(&r.args);
  }
}

} // namespace
