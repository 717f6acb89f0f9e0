// The allow-list's reading of Host values and of the -a lists: forms of
// address literals and ports, what counts as a name, and the bounds.
#include <gtest/gtest.h>

#include <string>

#include "host_check.h"

namespace {

TEST(HostCheck, AddressLiteralsAndPorts) {
  struct {
    const char *host;
    bool allowed;
  } cases[] = {
      {"10.0.0.7", true},
      {"10.0.0.7:8080", true},
      {"10.0.0.7:", true},
      {"[fe80::1]:80", true},
      {"[::ffff:10.0.0.7]", true},
      {"::1", true}, // no brackets, no port
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:8o", false},
      {"10.0.0.7:80:81", false},
      {"[10.0.0.7]", false},
      {"10.0.0.256", false},
      {"0x7f.1", false},
      {"", false},
      {":8080", false},
      {".", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(host_allowed(c.host), c.allowed) << c.host;
  EXPECT_FALSE(host_allowed(nullptr));
}

TEST(HostCheck, AllowListReadsCommaSeparatedNames) {
  EXPECT_FALSE(host_allowed("music.home"));
  ASSERT_EQ(host_check_allow(",Music.Home,,pi.lan.,"), 0);
  for (const char *host : {"music.home", "MUSIC.HOME.:1", "pi.lan", "pi.lan."})
    EXPECT_TRUE(host_allowed(host)) << host;
  for (const char *host : {"home", "music", "pi.lan..", "x.music.home"})
    EXPECT_FALSE(host_allowed(host)) << host;
}

TEST(HostCheck, OverlongNamesAndFullListsAreRejectedWhole) {
  std::string long_name(254, 'a');
  EXPECT_EQ(host_check_allow(("ok1.lan," + long_name).c_str()), -1);
  EXPECT_FALSE(host_allowed("ok1.lan"));
  EXPECT_FALSE(host_allowed(long_name.c_str()));
  std::string many;
  for (int i = 0; i < 20; ++i)
    many += "n" + std::to_string(i) + ".lan,";
  EXPECT_EQ(host_check_allow(many.c_str()), -1);
  EXPECT_FALSE(host_allowed("n0.lan"));
  std::string longest(253, 'b');
  EXPECT_EQ(host_check_allow(longest.c_str()), 0);
  EXPECT_TRUE(host_allowed((longest + ".:80").c_str()));
}

TEST(HostCheck, FetchSiteValues) {
  EXPECT_TRUE(fetch_site_allowed(nullptr));
  for (const char *v : {"same-origin", "none", "Same-Origin"})
    EXPECT_TRUE(fetch_site_allowed(v)) << v;
  for (const char *v : {"cross-site", "same-site", "", "same-origin, none"})
    EXPECT_FALSE(fetch_site_allowed(v)) << v;
}

} // namespace

namespace {

// A flood of made-up names neither fills the journal nor silences it: a
// burst of ten lines, then one each 6 s, each name at most once an hour.
TEST(HostCheck, RefusedNamesAreLoggedAtABoundedRate) {
  const long long t0 = 1000LL * 1000 * 1000; // after any earlier test's
  auto name = [](int i) { return "flood" + std::to_string(i) + ".example"; };
  int logged = 0;
  for (int i = 0; i < 15; i++)
    logged += refusal_worth_logging(name(i).c_str(), t0);
  EXPECT_EQ(logged, 10);
  EXPECT_FALSE(refusal_worth_logging(name(0).c_str(), t0 + 6000));
  EXPECT_TRUE(refusal_worth_logging(name(10).c_str(), t0 + 6000));
  EXPECT_FALSE(refusal_worth_logging(name(11).c_str(), t0 + 6001));
  logged = 0;
  for (int i = 11; i < 30; i++)
    logged += refusal_worth_logging(name(i).c_str(), t0 + 66000);
  EXPECT_EQ(logged, 10);
  EXPECT_FALSE(refusal_worth_logging("FLOOD1.example", t0 + 70000));
  // An hour on, a name is worth a line again.
  EXPECT_TRUE(refusal_worth_logging(name(1).c_str(), t0 + 3600001));
}

} // namespace
