// A suite whose tests share one MPD and one kelp linked to it, with the
// calls of kelp's event script recorded; each test starts with MPD stopped,
// its queue empty, its modes off, full volume and both outputs enabled.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelp_process.h"
#include "mpd_fixture.h"
#include "recorder.h"
#include "suite_env.h"

template <class Suite> class LinkedSuite : public ::testing::Test {
protected:
  // Called from the suite's SetUpTestSuite; `env` goes to kelp.
  static void start_suite(
      const std::vector<std::pair<std::string, std::string>> &env = {}) {
    server_ = new MpdFixture;
    ASSERT_TRUE(server_->start()) << server_->log();
    kelp_ = new KelpProcess;
    ASSERT_TRUE(events().install());
    ASSERT_TRUE(start_linked(*kelp_, *server_, env)) << kelp_->err();
  }
  static void TearDownTestSuite() { end_suite(kelp_, server_); }

  void SetUp() override {
    server_->command({"stop", "clear", "repeat 0", "random 0", "single 0",
                      "consume 0", "crossfade 0", "setvol 100",
                      "enableoutput 0", "enableoutput 1"});
  }

  static EventScript events() { return EventScript(kelp_->dir() + "/sysroot"); }

  static inline MpdFixture *server_ = nullptr;
  static inline KelpProcess *kelp_ = nullptr;
};
