// SPDX-License-Identifier: MIT
// The adapter lister asks the kernel of the caller's network namespace, so it
// is tested inside namespaces whose interfaces and MACs the test made.
#include "artnet/adapters.h"

#include <gtest/gtest.h>

#include "tests/support/netns.h"

namespace veltrane::artnet {
namespace {

using veltrane::testing::InNetNs;
using veltrane::testing::InPrivateNetns;
using veltrane::testing::MakeVethPair;
using veltrane::testing::NetNs;

TEST(ListAdapterMacs, GivesExactlyTheNamespacesMacsInIndexOrder) {
  std::string why;
  ASSERT_TRUE(InPrivateNetns(&why)) << why;
  NetNs node;
  NetNs peer;
  // Made in this order, so "zz0" has the lower index: neither the names nor
  // the MAC values are in index order.
  ASSERT_TRUE(MakeVethPair(node, "zz0", "2.1.2.3/8", peer, "p0", "2.0.0.9/8", "02:00:00:00:00:0b",
                           "02:00:00:00:00:f1"));
  ASSERT_TRUE(MakeVethPair(node, "aa1", "10.1.2.3/8", peer, "p1", "10.0.0.9/8", "02:00:00:00:00:0a",
                           "02:00:00:00:00:f2"));
  std::string list;
  {
    InNetNs in(node);
    list = ListAdapterMacs();
  }
  // Loopback, whose address is all zero, is left out.
  EXPECT_EQ(list, "02:00:00:00:00:0B\n02:00:00:00:00:0A\n");
  SystemAdapterLister lister;
  {
    InNetNs in(peer);
    EXPECT_EQ(lister.ListAdapterMacs(), "02:00:00:00:00:F1\n02:00:00:00:00:F2\n");
  }
}

TEST(ListAdapterMacs, OnlyLoopbackGivesAnEmptyList) {
  std::string why;
  ASSERT_TRUE(InPrivateNetns(&why)) << why;
  NetNs lonely;
  InNetNs in(lonely);
  EXPECT_EQ(ListAdapterMacs(), "");
}

TEST(FixedAdapterLister, GivesWhatItWasGiven) {
  FixedAdapterLister lister("00:0A:95:9D:68:16\n");
  EXPECT_EQ(lister.ListAdapterMacs(), "00:0A:95:9D:68:16\n");
}

}  // namespace
}  // namespace veltrane::artnet
