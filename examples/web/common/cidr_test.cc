/*
 * Checks network parsing, membership and the choice of client address through tables of literal
 * cases. Each loop prints the inputs of a failing case, so the broken row can be told from the
 * output. The networks come from Cidr::Parse, so a parsing fault can show up in the membership and
 * client address tests too.
 */
#include "veltra/examples/web/common/cidr.h"

#include <gtest/gtest.h>

#include <vector>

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
    // ASSERT leaves the test on an empty optional, since the lines below dereference net.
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

TEST(CidrTest, ClientAddressBelievesTrustedPeersOnly) {
  const std::vector<Cidr> trusted = {*Cidr::Parse("10.0.0.0/8"), *Cidr::Parse("::1")};
  struct Case {
    const char* Peer;
    const char* ForwardedFor;
    const char* Want;
  };
  const Case cases[] = {
      {"203.0.113.5", "198.51.100.1", "203.0.113.5"},  // not a proxy: its header is not believed
      {"10.1.1.1", "", "10.1.1.1"},
      {"10.1.1.1", "198.51.100.1", "198.51.100.1"},
      {"::1", "198.51.100.1", "198.51.100.1"},
      // The client a trusted chain names, not what the client wrote before it.
      {"10.1.1.1", "1.2.3.4, 198.51.100.1, 10.2.2.2", "198.51.100.1"},
      {"10.1.1.1", "10.3.3.3,10.2.2.2", "10.3.3.3"},  // proxies all the way
      {"10.1.1.1", "1.2.3.4, <script>", "10.1.1.1"},  // no address: the peer stays
      {"10.1.1.1", "1.2.3.4, junk, 10.2.2.2", "10.2.2.2"},
      {"10.1.1.1", " 2001:db8::7 ", "2001:db8::7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAddress(c.Peer, c.ForwardedFor, trusted), c.Want)
        << c.Peer << " " << c.ForwardedFor;
  }
  EXPECT_EQ(ClientAddress("10.1.1.1", "198.51.100.1", {}), "10.1.1.1");  // none trusted
}

}  // namespace
}  // namespace veltra::examples::web
