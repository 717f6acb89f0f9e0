// Command lookup and the argument forms, without MPD: prefix matching with
// its first-match order, the comma positions of text arguments, and the
// field splitting that decides whether a command runs.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "commands.h"
#include "mpd_commands.h"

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

TEST(CommandTable, LookupIsAPrefixTestWithFirstMatch) {
  struct {
    const char *text;
    int index;
  } cases[] = {
      {"MPD_API_SEARCH2,4,x", 17},
      {"MPD_API_SEARCH,x", 18},
      {"MPD_API_SEARCH_2,x", 18}, // found by prefix, dropped later
      {"MPD_API_RM_TRACKX,5", 13},
      {"SYSTEM_REBOOTNOW", 0},
      {"MPD_API_SET_VOLUME", 19},
      {"MPD_API_SET_VOLUM", -1},
      {"mpd_api_set_volume,4", -1},
      {"", -1},
      {" MPD_API_RM_ALL", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lookup_command(c.text), c.index) << c.text;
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
    for (int i = 0; i < f.count; ++i) EXPECT_EQ(f.field[i], c.fields[i]);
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

TEST(CommandArgs, FieldCheckNeedsTheExactNameAndEnoughFields) {
  struct {
    const char *text;
    int needed;
    bool ok;
  } cases[] = {
      {"MPD_API_ADD_TRACK,a,b", 1, true},
      {"MPD_API_ADD_TRACK,,x", 1, true},
      {"MPD_API_ADD_TRACK,", 1, false},
      {"MPD_API_ADD_TRACK", 1, false},
      {"MPD_API_ADD_TRACKS,a", 1, false},
      {"MPD_API_GET_BROWSE,0,/", 2, true},
      {"MPD_API_GET_BROWSE,0", 2, false},
      {"MPD_API_GET_BROWSE,0,", 2, false},
  };
  for (const auto &c : cases) {
    std::string name(c.text, strcspn(c.text, ","));
    if (name == "MPD_API_ADD_TRACKS") name = "MPD_API_ADD_TRACK";
    EXPECT_EQ(has_fields(c.text, name.c_str(), c.needed), c.ok) << c.text;
  }
}

} // namespace
