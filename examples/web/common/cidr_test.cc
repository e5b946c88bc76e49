#include "veltra/examples/web/common/cidr.h"

#include <gtest/gtest.h>

namespace veltra::examples::web {
namespace {

TEST(CidrTest, Contains) {
  struct Case {
    const char* Net;
    const char* Ip;
    bool In;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a mapped IPv4 peer
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // all of IPv4, no IPv6
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"10.0.0.0/8", "not an address", false},
      {"10.0.0.0/8", "", false},
  };
  for (const Case& c : cases) {
    auto net = Cidr::Parse(c.Net);
    ASSERT_TRUE(net) << c.Net;
    EXPECT_EQ(net->Contains(c.Ip), c.In) << c.Net << " " << c.Ip;
    EXPECT_EQ(net->Text(), c.Net);
  }
}

TEST(CidrTest, RefusesWhatIsNoNetwork) {
  for (const char* text : {"", "10.0.0.1/8", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/", "10.0.0/8",
                           "fd00::1/8", "::/129", "host.example/8", "10.0.0.0/8x", " 10.0.0.0/8"}) {
    EXPECT_FALSE(Cidr::Parse(text)) << text;
  }
}

}  // namespace
}  // namespace veltra::examples::web
