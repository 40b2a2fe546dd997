#include "fixture.h"

namespace fv::sync::testing {
namespace {

using clipboard::NewTextItem;
using fv::testing::WaitFor;

std::string lowerOf(Device& a, Device& b) {
  return a.id->DeviceID < b.id->DeviceID ? "a" : "b";
}

TEST(Core, OnlyTheLowerIdDials) {
  Device a("alpha"), b("beta");
  a.Start();
  b.Start();
  Device& lo = lowerOf(a, b) == "a" ? a : b;
  Device& hi = &lo == &a ? b : a;
  ASSERT_FALSE(lo.trust->Add(hi.AsTrusted()));
  ASSERT_FALSE(hi.trust->Add(lo.AsTrusted()));
  // The higher id hears of the lower one and does nothing.
  hi.core->onPeerDiscovered(lo.AsPeer());
  std::this_thread::sleep_for(300ms);  // give a wrong dial loop the chance to connect
  EXPECT_FALSE(hi.ConnectedTo(lo));
  lo.core->onPeerDiscovered(hi.AsPeer());
  ASSERT_TRUE(WaitFor([&] { return hi.ConnectedTo(lo) && lo.ConnectedTo(hi); }));
  // The line follows the registration of the connection, so it may come a moment later.
  EXPECT_TRUE(WaitFor([&] { return lo.log.Has("Connected to peer beta") || lo.log.Has("Connected to peer alpha"); }));
}

TEST(Core, TextCrossesOnceAndDoesNotEcho) {
  Device a("alpha"), b("beta");
  a.Start();
  b.Start();
  Link(a, b);
  auto item = NewTextItem("hello from a");
  ASSERT_TRUE(a.cb->Copy(item));
  ASSERT_TRUE(WaitFor([&] { return b.cb->Written().size() == 1; })) << b.log.All();
  EXPECT_EQ(b.cb->Written()[0].Text, "hello from a");
  // B's clipboard reports the written text back: it is current already, so nothing is sent.
  ASSERT_TRUE(WaitFor([&] { return b.cb->Copy(item); }));
  // Copying the same text again on A sends nothing new.
  ASSERT_TRUE(WaitFor([&] { return a.cb->Copy(item); }));
  auto later = NewTextItem("second");
  NextMilli();
  ASSERT_TRUE(WaitFor([&] { return a.cb->Copy(later); }));
  ASSERT_TRUE(WaitFor([&] { return b.cb->Written().size() == 2; }));
  EXPECT_EQ(b.cb->Written()[1].Text, "second");
  EXPECT_TRUE(a.cb->Written().empty());
  EXPECT_EQ(a.log.Count("Local copy → broadcast"), 2);
  EXPECT_EQ(b.log.Count("Local copy → broadcast"), 0);
  // Then B copies, and A gets it.
  NextMilli();
  ASSERT_TRUE(WaitFor([&] { return b.cb->Copy(NewTextItem("from b")); }));
  ASSERT_TRUE(WaitFor([&] { return a.cb->Written().size() == 1; }));
  EXPECT_EQ(a.cb->Written()[0].Text, "from b");
}

TEST(Core, PausedAndDisabledTypesMoveNothing) {
  Device a("alpha"), b("beta");
  a.cfg->Paused = true;
  b.cfg->SyncImage = false;
  a.Start();
  b.Start();
  Link(a, b);
  ASSERT_TRUE(a.cb->Copy(NewTextItem("paused")));
  RawPeer p("gamma");
  ASSERT_FALSE(b.trust->Add(p.dev.AsTrusted()));
  ASSERT_FALSE(p.Connect(b));
  auto img = clipboard::NewImageItem(Bytes{1, 2, 3});
  Message m;
  m.Header.Type = "clip_update";
  m.Header.ContentType = "image";
  m.Header.Origin = p.dev.id->DeviceID;
  m.Header.Timestamp = UnixMillis();
  m.Header.Hash = img.Hash;
  m.Body = img.Image;
  ASSERT_FALSE(p.conn->Send(m));
  m.Header.ContentType = "video";
  ASSERT_FALSE(p.conn->Send(m));
  ASSERT_FALSE(p.SendClip("marker", p.dev.id->DeviceID, UnixMillis()));
  ASSERT_TRUE(WaitFor([&] { return b.cb->Written().size() == 1; }));
  EXPECT_EQ(b.cb->Written()[0].Text, "marker");  // the image, the video and the paused text did not arrive
}

TEST(Core, LastWriterWinsOnCorrectedTimestamps) {
  Device a("alpha");
  a.Start();
  RawPeer p("gamma"), q("delta");
  ASSERT_FALSE(a.trust->Add(p.dev.AsTrusted()));
  ASSERT_FALSE(a.trust->Add(q.dev.AsTrusted()));
  // Hellos without a timestamp: both clock offsets are 0, so equal times really tie.
  for (RawPeer* r : {&p, &q}) {
    Message h;
    h.Header.Type = "hello";
    h.Header.DeviceID = r->dev.id->DeviceID;
    ASSERT_FALSE(r->Connect(a, h));
  }
  ASSERT_TRUE(WaitFor([&] { return a.core->PeerMeta().first.size() == 2; }));
  const std::string pid = p.dev.id->DeviceID, qid = q.dev.id->DeviceID;
  int64_t t = UnixMillis() + 100000;  // well after anything local
  ASSERT_FALSE(p.SendClip("first", pid, t));
  ASSERT_TRUE(WaitFor([&] { return a.cb->Written().size() == 1; }));
  // Older: stale.
  ASSERT_FALSE(q.SendClip("older", qid, t - 5000));
  ASSERT_TRUE(WaitFor([&] { return a.log.Has("clip: 丢弃过期 type=text"); }));
  // Same time, same origin, other content: stale.
  ASSERT_FALSE(p.SendClip("same origin same time", pid, t));
  ASSERT_TRUE(WaitFor([&] { return a.log.Count("clip: 丢弃过期") == 2; }));
  // Same time from the other origin: the greater id wins.
  ASSERT_FALSE(q.SendClip("tie", qid, t));
  if (qid > pid) {
    ASSERT_TRUE(WaitFor([&] { return a.cb->Written().size() == 2; }));
    EXPECT_EQ(a.cb->Written()[1].Text, "tie");
  } else {
    ASSERT_TRUE(WaitFor([&] { return a.log.Count("clip: 丢弃过期") == 3; }));
  }
  EXPECT_EQ(a.cb->Written()[0].Text, "first");
}

TEST(Core, OriginTrustRules) {
  Device a("alpha");
  a.Start();
  RawPeer p("gamma"), other("delta");
  ASSERT_FALSE(a.trust->Add(p.dev.AsTrusted()));
  ASSERT_FALSE(p.Connect(a));
  ASSERT_TRUE(WaitFor([&] { return a.core->PeerMeta().first.size() == 1; }));
  int64_t t = UnixMillis() + 100000;
  ASSERT_FALSE(p.SendClip("unknown origin", other.dev.id->DeviceID, t));
  ASSERT_FALSE(p.SendClip("own origin", a.id->DeviceID, t + 1));
  ASSERT_FALSE(p.SendClip("empty origin", "", t + 2));
  ASSERT_TRUE(WaitFor([&] { return a.log.Count("clip: 丢弃来源不可信的更新") == 3; }));
  // A paired device other than the sender is a valid origin.
  ASSERT_FALSE(a.trust->Add(other.dev.AsTrusted()));
  ASSERT_FALSE(p.SendClip("relayed", other.dev.id->DeviceID, t + 3));
  ASSERT_TRUE(WaitFor([&] { return a.cb->Written().size() == 1; }));
  EXPECT_EQ(a.cb->Written()[0].Text, "relayed");
}

TEST(Core, HandshakeRejectsBadHellos) {
  Device a("alpha");
  a.Start();
  RawPeer p("gamma");
  ASSERT_FALSE(a.trust->Add(p.dev.AsTrusted()));
  struct Case {
    std::string name;
    std::function<void(Message&)> mutate;
    std::string want;
  } cases[] = {
      {"upper-case id", [&](Message& m) {
         for (auto& c : m.Header.DeviceID) c = char(std::toupper(c));
       }, "hello device id does not match peer certificate"},
      {"foreign id", [&](Message& m) { m.Header.DeviceID = "0123456789abcdef"; },
       "hello device id does not match peer certificate"},
      {"ping first", [&](Message& m) { m.Header.Type = "ping"; }, "invalid hello message"},
      {"empty id", [&](Message& m) { m.Header.DeviceID.clear(); }, "invalid hello message"},
  };
  for (auto& c : cases) {
    Message h;
    h.Header.Type = "hello";
    h.Header.DeviceID = p.dev.id->DeviceID;
    h.Header.Timestamp = UnixMillis();
    c.mutate(h);
    ASSERT_FALSE(p.Connect(a, h)) << c.name;
    ASSERT_TRUE(WaitFor([&] { return a.log.Has(c.want); })) << c.name << a.log.All();
    EXPECT_FALSE(a.core->PeerMeta().first.count(p.dev.id->DeviceID)) << c.name;
    p.conn->Close();
  }
}

TEST(Core, ClockOffsetWarning) {
  Device a("alpha");
  a.Start();
  RawPeer p("gamma");
  ASSERT_FALSE(a.trust->Add(p.dev.AsTrusted()));
  Message h;
  h.Header.Type = "hello";
  h.Header.DeviceID = p.dev.id->DeviceID;
  h.Header.Timestamp = UnixMillis() + 3000;
  ASSERT_FALSE(p.Connect(a, h));
  ASSERT_TRUE(WaitFor([&] { return a.log.Has("时钟与本机偏差"); })) << a.log.All();
}

TEST(Core, NewestConnectionWinsAndSilentPeerIsDropped) {
  Device a("alpha");
  a.Start();
  RawPeer p("gamma");
  ASSERT_FALSE(a.trust->Add(p.dev.AsTrusted()));
  ASSERT_FALSE(p.Connect(a));
  ASSERT_TRUE(WaitFor([&] { return a.log.Has("Connected to peer gamma"); }));
  ConnPtr first = p.conn;
  ASSERT_FALSE(p.Connect(a));  // a second connection from the same peer
  ASSERT_TRUE(WaitFor([&] { return a.log.Count("Connected to peer gamma") == 2; }));
  ASSERT_TRUE(WaitFor([&] { return a.log.Count("Peer disconnected") == 1; }));
  // The replaced connection's cleanup leaves the new one in place.
  EXPECT_TRUE(a.core->PeerMeta().first.count(p.dev.id->DeviceID));
  // The new connection answers nothing: it is dropped after the read idle time.
  ASSERT_TRUE(WaitFor([&] { return a.log.Count("Peer disconnected") == 2; }, 10s));
  EXPECT_FALSE(a.core->PeerMeta().first.count(p.dev.id->DeviceID));
  first->Close();
}

TEST(Core, AFullQueueClosesTheConnection) {
  Device a("alpha");
  Timing t = Device::FastTiming();
  t.writeIdleTimeout = std::chrono::seconds(60);  // the writer blocks; only the queue may end it
  t.readIdleTimeout = std::chrono::seconds(60);
  t.pingInterval = std::chrono::seconds(60);
  a.Start(t);
  RawPeer p("gamma");  // connects, then never reads again
  ASSERT_FALSE(a.trust->Add(p.dev.AsTrusted()));
  ASSERT_FALSE(p.Connect(a));
  ASSERT_TRUE(WaitFor([&] { return a.log.Has("Connected to peer gamma"); }));
  // 1 MiB clips: the socket buffers fill after a few, then the 64-frame queue.
  for (int i = 0; i < 200 && !a.log.Has("Peer disconnected"); ++i) {
    std::string text(1 << 20, char('a' + i % 26));
    text += std::to_string(i);
    auto item = clipboard::NewTextItem(text);
    ASSERT_TRUE(WaitFor([&] { return a.cb->Copy(item); }));
  }
  ASSERT_TRUE(WaitFor([&] { return a.log.Has("Peer disconnected"); })) << a.log.All();
  EXPECT_FALSE(a.core->PeerMeta().first.count(p.dev.id->DeviceID));
}

TEST(Core, PingsKeepAQuietPeerConnected) {
  Device a("alpha"), b("beta");
  a.Start();
  b.Start();
  Link(a, b);
  std::this_thread::sleep_for(5000ms);  // longer than the 4 s idle limit: pings must carry it
  EXPECT_TRUE(a.ConnectedTo(b));
  EXPECT_EQ(a.log.Count("Peer disconnected"), 0) << a.log.All();
}

TEST(Core, ReconnectsAfterPeerRestartAndUnpairStopsIt) {
  Device a("alpha"), b("beta");
  a.Start();
  b.Start();
  Link(a, b);
  b.Stop();
  ASSERT_TRUE(WaitFor([&] { return a.log.Has("Peer disconnected"); }));
  // B comes back on a new port: tell both sides about it again.
  b.Start();
  a.core->onPeerDiscovered(b.AsPeer());
  b.core->onPeerDiscovered(a.AsPeer());
  ASSERT_TRUE(WaitFor([&] { return a.ConnectedTo(b) && b.ConnectedTo(a); })) << a.log.All();
  ASSERT_FALSE(a.core->Unpair(b.id->DeviceID));
  ASSERT_TRUE(WaitFor([&] { return !a.ConnectedTo(b); }));
  EXPECT_TRUE(a.log.Has("Unpaired " + b.id->DeviceID));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(a.ConnectedTo(b));  // no dial loop brings it back
}

TEST(Core, TrustAddedByAnotherProcessIsPickedUp) {
  Device a("alpha"), b("beta");
  a.Start();
  b.Start();
  ASSERT_FALSE(b.trust->Add(a.AsTrusted()));
  a.core->onPeerDiscovered(b.AsPeer());
  b.core->onPeerDiscovered(a.AsPeer());
  // Another process (a second store on A's directory) pairs B.
  auto other = trust::Store::Open(a.dir.path());
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE((*other)->Add(b.AsTrusted()));
  ASSERT_TRUE(WaitFor([&] {
    return a.log.Has("Trust gossip: learned 1 new network member(s), connecting");
  })) << a.log.All();
  ASSERT_TRUE(WaitFor([&] { return a.ConnectedTo(b) && b.ConnectedTo(a); })) << a.log.All();
}

TEST(Core, RosterSpreadsMembership) {
  Device a("alpha"), b("beta");
  a.Start();
  b.Start();
  Link(a, b);
  // C is paired with B only; A learns it from B's roster.
  RawPeer c("gamma");
  ASSERT_FALSE(b.trust->Add(c.dev.AsTrusted()));
  ASSERT_FALSE(a.trust->Remove(c.dev.id->DeviceID));  // an earlier unpair on A
  // Gossip from B after its trust file changed in another process.
  auto other = trust::Store::Open(b.dir.path());
  ASSERT_TRUE(other.ok());
  RawPeer d("delta");
  ASSERT_FALSE((*other)->Add(d.dev.AsTrusted()));
  ASSERT_TRUE(WaitFor([&] { return a.trust->Get(d.dev.id->DeviceID).has_value(); }))
      << a.log.All() << b.log.All();
  EXPECT_FALSE(a.trust->Get(c.dev.id->DeviceID).has_value());  // unpaired stays unpaired
  EXPECT_FALSE(a.trust->Get(a.id->DeviceID).has_value());      // never itself
}

}  // namespace
}  // namespace fv::sync::testing
