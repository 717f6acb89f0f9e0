// The once-a-second push keeps its pace under load, through the real binary
// and a real MPD: while 50 clients loop hook requests, or one page sends
// commands as fast as it can, five watching pages still get a "state"
// message at least every 1.5 s.
#include <gtest/gtest.h>

#include "kelp_process.h"
#include "mpd_fixture.h"
#include "push_watch.h"
#include "suite_env.h"

namespace {

const int kWatchers = 5;
const int kWatchMs = 6000;
const int kLargestGapMs = 1500;

class TickUnderFlood : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    mpd_ = new MpdFixture;
    ASSERT_TRUE(mpd_->start()) << mpd_->log();
    kelp_ = new KelpProcess;
    // A quick event script, as the appliance's is: the flood is of requests,
    // not of slow scripts.
    write_test_file(kelp_->dir() + "/sysroot/home/pi/misc/kelp_event.sh",
                    "#!/bin/sh\necho '[]'\n", 0755);
    KelpOptions o;
    o.args = mpd_address_args(*mpd_);
    ASSERT_TRUE(kelp_->start(o)) << kelp_->err();
    ASSERT_TRUE(kelp_->wait_for_output("MPD connected.", 5000)) << kelp_->err();
  }
  static void TearDownTestSuite() { end_suite(kelp_, mpd_); }

  static MpdFixture *mpd_;
  static KelpProcess *kelp_;
};
MpdFixture *TickUnderFlood::mpd_ = nullptr;
KelpProcess *TickUnderFlood::kelp_ = nullptr;

TEST_F(TickUnderFlood, HookRequestsFromFiftyClients) {
  long answered = 0;
  double gap =
      largest_state_gap(kelp_->port(), kWatchers, kWatchMs,
                        hook_request_flood(kelp_->port(), 50), &answered);
  EXPECT_LE(gap, emulated_ms(kLargestGapMs));
  EXPECT_GT(answered, 50) << "the flood did not reach the endpoint";
}

TEST_F(TickUnderFlood, CommandsFromOnePage) {
  long sent = 0;
  double gap = largest_state_gap(kelp_->port(), kWatchers, kWatchMs,
                                 page_command_flood(kelp_->port()), &sent);
  EXPECT_LE(gap, emulated_ms(kLargestGapMs));
  EXPECT_GT(sent, 300) << "the flood did not get going";
  EXPECT_EQ(mpd_->status_field("volume"), "40");
}

} // namespace
