// Accept-Encoding negotiation and If-None-Match matching.
#include <gtest/gtest.h>

#include "http_cache.h"

TEST(HttpCache, AcceptEncodingChoosesGzip) {
  struct Case {
    const char *value;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true}, // what browsers send
      {"deflate, gzip;q=1.0, *;q=0.5", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"gzip;q=0.5", true}, // identity not named: gzip still wanted
      {"  gzip  ;  q=0.5  ", true},
      {"gzip;Q=0.5", true},
      {"*", true},
      {"*;q=0.5", true},
      {"identity;q=0.5, gzip;q=0.5", true}, // a tie goes to the smaller copy
      {"gzip;q=0.001", true},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"GZip;Q=0", false},
      {"*;q=0", false},
      {"gzip;q=0, *", false}, // an explicit refusal beats "*"
      {"gzip;q=0.5, identity", false},
      {"gzip;q=0.2, *;q=0.9", false}, // "*" covers identity, at 0.9
      {"gzipped", false},
      {"xgzip", false},
      // Malformed weights drop their member only.
      {"gzip;q=2", false},
      {"gzip;q=1.5", false},
      {"gzip;q=0.0001", false},
      {"gzip;q=", false},
      {"gzip;q", false},
      {"gzip;q=abc", false},
      {"gzip q=1", false},
      {"gzip;q=abc, *", true},
      {"gzip;q=0.5;level=1", true}, // unknown parameters are ignored
      {",,gzip,,", true},
  };
  for (const auto &k : cases)
    EXPECT_EQ(accepts_gzip(k.value), k.gzip) << "\"" << k.value << "\"";
}

TEST(HttpCache, IfNoneMatchComparesWeakly) {
  const char *tag = "\"abc123\"";
  struct Case {
    const char *value;
    bool match;
  } cases[] = {
      {"\"abc123\"", true},
      {"W/\"abc123\"", true}, // weak comparison ignores W/
      {"  \"abc123\"  ", true},
      {"*", true},
      {" * ", true},
      {"\"old\", \"abc123\"", true},
      {"\"old\",W/\"abc123\"", true},
      {"\"a,b\", \"abc123\"", true}, // a comma inside a tag is part of it
      {"\"abc123\", garbage", true}, // matched before the fault
      {"\"abc12\"", false},
      {"\"abc1234\"", false},
      {"\"ABC123\"", false}, // opaque tags compare byte for byte
      {"abc123", false},     // no quotes: not a tag
      {"w/\"abc123\"", false},
      {"\"old\"", false},
      {"", false},
      {"\"abc123", false},
      {"*, \"abc123\"", false},
      {"garbage, \"abc123\"", false},
      {"\"old\" \"abc123\"", false},
  };
  for (const auto &k : cases)
    EXPECT_EQ(if_none_match_matches(k.value, tag), k.match) << k.value;
}
