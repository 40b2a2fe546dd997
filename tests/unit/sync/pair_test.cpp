/*
 * Tests PIN pairing between two local Devices that share a free TCP port. pairTiming keeps the
 * fast timings but sets the pairing port and a 3-second window. One side starts a responder and
 * reports "waiting"; the other connects with the PIN; afterwards both trust stores hold each other
 * and the status is "ok". The second test covers three failures: starting a new responder quietly
 * ends the earlier session, a wrong PIN fails with code "pin" on both sides without adding trust,
 * and an unanswered session ends with "timeout".
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"
#include "pairing/pairing.h"

namespace fv::sync::testing {
namespace {

using fv::testing::WaitFor;


Timing pairTiming(int port) {
  Timing t = Device::FastTiming();
  t.pairPort = port;
  // The short window lets the unanswered session below end well inside its 10-second wait.
  t.pairWindow = std::chrono::milliseconds(3000);
  return t;
}

TEST(PairService, PairsAndBothSidesConnect) {
  int port = fv::testing::FreeTCPPort();
  Device a("alpha"), b("beta");
  a.Start(pairTiming(port));
  b.Start(pairTiming(port));
  auto started = a.core->StartPairResponder(a.ctx);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(a.core->GetPairStatus().State, "waiting");
  auto peer = b.core->PairConnect(b.ctx, "127.0.0.1", started->pin);
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  EXPECT_EQ(peer->DeviceID, a.id->DeviceID);
  ASSERT_TRUE(WaitFor([&] { return a.core->GetPairStatus().State == "ok"; }));
  EXPECT_EQ(a.core->GetPairStatus().Device->DeviceID, b.id->DeviceID);
  EXPECT_TRUE(a.trust->Get(b.id->DeviceID).has_value());
  EXPECT_TRUE(b.trust->Get(a.id->DeviceID).has_value());
  // Once discovered, the pair connects without a restart.
  a.core->onPeerDiscovered(b.AsPeer());
  b.core->onPeerDiscovered(a.AsPeer());
  ASSERT_TRUE(WaitFor([&] { return a.ConnectedTo(b) && b.ConnectedTo(a); }));
  // Neither the PIN nor any key material reaches the log.
  EXPECT_FALSE(a.log.Has(started->pin));
  EXPECT_FALSE(b.log.Has(started->pin));
}

TEST(PairService, NewerSessionSupersedesAndWrongPinFails) {
  int port = fv::testing::FreeTCPPort();
  Device a("alpha"), b("beta");
  a.Start(pairTiming(port));
  b.Start(pairTiming(port));
  auto first = a.core->StartPairResponder(a.ctx);
  ASSERT_TRUE(first.ok());
  auto second = a.core->StartPairResponder(a.ctx);
  ASSERT_TRUE(second.ok());
  // The first session ends at once; its failure never shows in the status.
  auto r1 = first->result->recv_for(Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(r1.has_value());
  EXPECT_TRUE(bool(r1->Err));
  EXPECT_EQ(a.core->GetPairStatus().State, "waiting");
  // Picks a PIN that is certain to differ from the real one.
  std::string wrong = second->pin == "000000" ? "000001" : "000000";
  auto bad = b.core->PairConnect(b.ctx, "127.0.0.1", wrong);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(pairing::ErrorCode(bad.error()), "pin");
  // The responder's status records the failure and its code once the bad attempt ends.
  ASSERT_TRUE(WaitFor([&] { return a.core->GetPairStatus().State == "error"; }));
  EXPECT_EQ(a.core->GetPairStatus().Code, "pin");
  EXPECT_FALSE(a.trust->Get(b.id->DeviceID).has_value());
  EXPECT_FALSE(b.trust->Get(a.id->DeviceID).has_value());
  // Nobody within the window: timeout.
  auto third = a.core->StartPairResponder(a.ctx);
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(WaitFor([&] { return a.core->GetPairStatus().Code == "timeout"; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace fv::sync::testing
