// A member's own rules: where its packets go, how it starts, and the
// process-wide count of members.
#include "overlay/peer_member.h"

#include <gtest/gtest.h>

#include <memory>

#include "member_test_support.h"

namespace {

using overlay_test::Id;

// UdpAddress takes the asker's public address. The asker here shares the member's public address,
// so both sit behind one address and the private address with the last port, 7000, is chosen. From
// any other public address, the public address with the second port, 6000, is chosen, as a UDP
// address, not TCP.
TEST(PeerMember, PacketsGoToThePrivateSideOnlyFromBehindTheSamePublicAddress) {
  CPeerBase record(Id(1, 2, 3, 0x0A000001u, 0xC0A80001u), 6010, 6000, 7010, 7000);
  CPeerMember member(record, 500, 9, 4);
  EXPECT_EQ(member.UdpAddress(0x0A000001u), CInetAddr(0xC0A80001u, 7000));
  EXPECT_EQ(member.UdpAddress(0x0A000002u), CInetAddr(0x0A000001u, 6000));
  EXPECT_FALSE(member.UdpAddress(0x0A000002u).IsTcp());
}

// The three numbers after the record come back as the creation tick (500), the first slot (9) and
// the partner places left (4). Every clock starts at the creation tick. The ping sequence and the
// last ping sent start at 0, and Rtt -1 stands for no measurement yet.
TEST(PeerMember, ANewMemberHasNeverAnsweredAndItsClocksStartNow) {
  CPeerMember member(CPeerBase(Id(1, 2, 3, 4, 5), 1, 2, 3, 4), 500, 9, 4);
  EXPECT_EQ(member.State(), NULL_BE);
  EXPECT_FALSE(member.HasAnswered());
  EXPECT_EQ(member.Rtt(), -1);
  EXPECT_EQ(member.PingSeq(), 0u);
  EXPECT_EQ(member.LastPingSent(), 0u);
  for (uint32_t tick : {member.Created(), member.LastPong(), member.LastNatReq(),
                        member.LastActive()}) {
    EXPECT_EQ(tick, 500u);
  }
  EXPECT_EQ(member.FirstSlot(), 9u);
  EXPECT_EQ(member.PartnerPlacesLeft(), 4u);
  EXPECT_FALSE(member.IsBc());
  // Only the id's instance differs from the member above, and with the server instance IsBc
  // becomes true.
  CPeerMember server(CPeerBase(Id(1, 2, 3, 4, 5, CGuid::kServerInstance), 1, 2, 3, 4), 0, 0, 0);
  EXPECT_TRUE(server.IsBc());
}

// The count covers the whole process, so the test compares with the value it found rather than
// with zero. A heap member and a stack member both count, and both destructors take their count
// back.
TEST(PeerMember, TheProcessCountsLiveMembers) {
  const int before = CPeerMember::LiveCount();
  {
    auto a = std::make_unique<CPeerMember>(CPeerBase(), 0, 0, 0);
    CPeerMember b(CPeerBase(), 0, 0, 0);
    EXPECT_EQ(CPeerMember::LiveCount(), before + 2);
  }
  EXPECT_EQ(CPeerMember::LiveCount(), before);
}

// MemberStateName indexes by state value, so names[s] lines up only while NULL_BE to PARTNER_P run
// over 0 to 4. The value 5 falls past the end and gets the fallback name.
TEST(PeerMember, StatesHaveTheirConsoleNames) {
  const char* names[] = {"NULL_BE", "INIT_BE", "WILL_BE", "PARTNER_A", "PARTNER_P"};
  for (int s = NULL_BE; s <= PARTNER_P; ++s) {
    EXPECT_STREQ(MemberStateName(s), names[s]);
    EXPECT_TRUE(IsMemberState(s));
  }
  EXPECT_STREQ(MemberStateName(5), "UNKNOW");
  EXPECT_FALSE(IsMemberState(-1));
}

}  // namespace
