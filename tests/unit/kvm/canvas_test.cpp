/*
 * Exercises Canvas, which places the local screen and peer screens in one normalized plane where
 * the local screen is 1000 units tall and keeps its real aspect ratio. Tests build a canvas from a
 * layout and the real display area, add peers with Upsert, and check Cross and EnterFromLocal.
 * Cross moves the pointer by a delta and hands it to an adjacent online screen. EnterFromLocal
 * hands off from a point at the local edge. The tests also check conversion between real and
 * normalized coordinates, the local screen's protection from peer edits, and hit testing with
 * half-open edges.
 */
#include "kvm/canvas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fv::kvm {
namespace {

constexpr double W = 1000.0 * 1920 / 1080;  // the local 1920x1080 screen: 1777.78 units wide
const RealUnion kFullHD{0, 0, 1920, 1080};

struct Peer {
  std::string id;
  Rect r;
  bool online = true;
};

// The layout's size for "self" is ignored; only its position is used, and the size always comes
// from kFullHD.
Canvas canvasWith(const std::vector<Peer>& peers) {
  std::map<ScreenID, Rect> layout{{"self", Rect{0, 0, 1, 1}}};
  Canvas c = NewCanvasGlobal("self", layout, kFullHD);
  for (const auto& p : peers) c.Upsert(p.id, p.r, p.online);
  return c;
}

TEST(CanvasTest, CrossCases) {
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    double fromX, fromY, dx, dy;
    std::string wantID;
    double wantX, wantY;
    // A handed-off pointer lands 3 units inside the neighbour, so crossing right from 1770 by 20
    // gives W + 3. When no crossing happens the pointer is clamped to the last unit inside, W - 1.
    // Gaps up to 20 and overlaps up to 90 still count as adjacent. In the bottom case x = 1000 is
    // clamped to 799 inside the 800-wide neighbour. With no neighbour, (100 - 200, 995 + 50)
    // clamps to (0, 999).
    bool crossed;
  } cases[] = {
      {"stays inside", {}, 100, 100, 10, 10, "self", 110, 110, false},
      {"crosses right into an online peer", {{"p", {W, 0, 1600, 1000}}},
       1770, 500, 20, 0, "p", W + 3, 500, true},
      {"an offline peer stops the pointer at the edge", {{"p", {W, 0, 1600, 1000}, false}},
       1770, 500, 20, 0, "self", W - 1, 500, false},
      {"a gap of 20 is bridged", {{"p", {W + 20, 0, 1600, 1000}}},
       1770, 500, 20, 0, "p", W + 23, 500, true},
      {"a gap of 30 is not", {{"p", {W + 30, 0, 1600, 1000}}},
       1770, 500, 20, 0, "self", W - 1, 500, false},
      {"an overlap of 90 still counts", {{"p", {W - 90, 0, 1600, 1000}}},
       1770, 500, 20, 0, "p", W - 87, 500, true},
      {"an overlap of 150 does not", {{"p", {W - 150, 0, 1600, 1000}}},
       1770, 500, 20, 0, "self", W - 1, 500, false},
      {"crosses left, landing 3 inside the right edge", {{"p", {-1600, 0, 1600, 1000}}},
       5, 500, -10, 0, "p", -3, 500, true},
      {"crosses the top edge", {{"p", {0, -1000, 1600, 1000}}},
       100, 5, 0, -10, "p", 100, -3, true},
      {"crosses the bottom edge, x clamped into the neighbour", {{"p", {0, 1000, 800, 1000}}},
       1000, 995, 0, 10, "p", 799, 1003, true},
      {"the neighbour spanning the pointer beats one 5 units off",
       {{"a-below", {W, 505, 1600, 1000}}, {"b-spanning", {W, 0, 1600, 1000}}},
       1770, 500, 20, 0, "b-spanning", W + 3, 500, true},
      {"no neighbour clamps both axes", {}, 100, 995, -200, 50, "self", 0, 999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas cv = canvasWith(c.peers);
    auto r = cv.Cross(cv.Local(), c.fromX, c.fromY, c.dx, c.dy);
    EXPECT_EQ(r.next.ID, c.wantID);
    EXPECT_NEAR(r.nx, c.wantX, 1e-9);
    EXPECT_NEAR(r.ny, c.wantY, 1e-9);
    EXPECT_EQ(r.crossed, c.crossed);
  }
}

TEST(CanvasTest, CrossTriesTheEdgeWithTheLargerOvershootFirst) {
  // A 2560x1600 display gives a local screen of exactly 1600 x 1000 units.
  Canvas cv = NewCanvasGlobal("self", {}, RealUnion{0, 0, 2560, 1600});
  cv.Upsert("bottom", Rect{0, 1000, 1600, 1000}, true);
  cv.Upsert("right", Rect{1600, 0, 1600, 1000}, true);
  // Past the bottom-right corner by 5 on both axes: the side edge goes first.
  auto tie = cv.Cross(cv.Local(), 1595, 995, 10, 10);
  EXPECT_EQ(tie.next.ID, "right");
  EXPECT_TRUE(tie.crossed);
  EXPECT_EQ(tie.nx, 1603);
  EXPECT_EQ(tie.ny, 999);
  // 1 to the right, 5 below: the bottom edge goes first.
  auto down = cv.Cross(cv.Local(), 1595, 995, 6, 10);
  EXPECT_EQ(down.next.ID, "bottom");
  EXPECT_EQ(down.nx, 1599);
  EXPECT_EQ(down.ny, 1003);
}

TEST(CanvasTest, CrossBackIntoTheLocalScreen) {
  Canvas cv = canvasWith({{"p", {W, 0, 1600, 1000}}});
  // From W + 2 moving -10 the pointer lands 3 units inside the local screen, at W - 3.
  auto r = cv.Cross(*cv.Get("p"), W + 2, 400, -10, 0);
  EXPECT_EQ(r.next.ID, "self");
  EXPECT_TRUE(r.next.Local);
  EXPECT_TRUE(r.crossed);
  EXPECT_NEAR(r.nx, W - 3, 1e-9);
  EXPECT_EQ(r.ny, 400);
}

TEST(CanvasTest, EnterFromLocalCases) {
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    double nx, ny, corner;
    bool ok;
    std::string wantID;
    double wantX, wantY;
  } cases[] = {
      {"right edge with a peer behind it", {{"p", {W, 0, 1600, 1000}}},
       W - 0.5, 500, 0, true, "p", W + 3, 500},
      {"the exact top-right corner counts as the right edge",
       {{"right", {W, 0, 1600, 1000}}, {"top", {0, -1000, W, 1000}}},
       W - 1, 0, 0, true, "right", W + 3, 0},
      {"the corner dead zone hands off nothing", {{"p", {W, 0, 1600, 1000}}},
       W - 1, 10, 50, false, "", 0, 0},
      {"outside the dead zone it does", {{"p", {W, 0, 1600, 1000}}},
       W - 1, 60, 50, true, "p", W + 3, 60},
      {"left edge", {{"p", {-1600, 0, 1600, 1000}}}, 0.5, 300, 0, true, "p", -3, 300},
      {"bottom edge", {{"p", {0, 1000, W, 1000}}}, 300, 999.5, 0, true, "p", 300, 1003},
      {"away from every edge", {{"p", {W, 0, 1600, 1000}}}, 500, 500, 0, false, "", 0, 0},
      {"offline peer", {{"p", {W, 0, 1600, 1000}, false}}, W - 1, 500, 0, false, "", 0, 0},
      {"edge without a peer", {{"p", {W, 0, 1600, 1000}}}, 0.5, 500, 0, false, "", 0, 0},
      {"outside the local screen", {{"p", {W, 0, 1600, 1000}}}, W + 10, 500, 0, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas cv = canvasWith(c.peers);
    auto r = cv.EnterFromLocal(c.nx, c.ny, c.corner);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.cand.ID, c.wantID);
    EXPECT_NEAR(r.ex, c.wantX, 1e-9);
    EXPECT_NEAR(r.ey, c.wantY, 1e-9);
  }
}

TEST(CanvasTest, GlobalCanvasFromLayoutAndRealArea) {
  std::map<ScreenID, Rect> layout{{"self", {100, 50, 9, 9}}, {"p", {1877.78, 50, 1600, 1000}}};
  // The real area runs from (10, 20) to (2570, 1620), so it is 2560x1600, which gives a local size
  // of 1600x1000 and a scale of 1000/1600.
  Canvas cv = NewCanvasGlobal("self", layout, RealUnion{10, 20, 2570, 1620});
  Screen local = cv.Local();
  // The local size comes from the real area (2560x1600), never from the layout entry.
  EXPECT_EQ(local.Rect, (Rect{100, 50, 1600, 1000}));
  EXPECT_TRUE(local.Online);
  EXPECT_TRUE(local.Local);
  auto p = cv.Get("p");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Online);
  EXPECT_FALSE(p->Local);
  EXPECT_DOUBLE_EQ(cv.Scale(), 1000.0 / 1600);
  // Real (1290, 820) minus the area origin is (1280, 800). Scaled by 0.625 that is (800, 500),
  // plus the local origin (100, 50), giving (900, 550). NormCorner scales 16 real pixels to 10
  // units.
  auto [nx, ny] = cv.RealToNorm(10 + 1280, 20 + 800);
  EXPECT_DOUBLE_EQ(nx, 100 + 800);
  EXPECT_DOUBLE_EQ(ny, 50 + 500);
  auto [rx, ry] = cv.NormToReal(nx, ny);
  EXPECT_DOUBLE_EQ(rx, 1290);
  EXPECT_DOUBLE_EQ(ry, 820);
  EXPECT_DOUBLE_EQ(cv.NormCorner(16), 10);

  // Without a layout entry the local screen sits at the origin.
  Canvas bare = NewCanvasGlobal("self", {}, kFullHD);
  EXPECT_EQ(bare.Local().Rect, (Rect{0, 0, W, 1000}));

  // SetSelfRect keeps only the position; the size is recomputed from the real area given.
  cv.SetSelfRect(Rect{-5, 7, 1, 1}, kFullHD);
  EXPECT_EQ(cv.Local().Rect, (Rect{-5, 7, W, 1000}));
  auto [ox, oy] = cv.RealToNorm(0, 0);
  EXPECT_DOUBLE_EQ(ox, -5);
  EXPECT_DOUBLE_EQ(oy, 7);
}

TEST(CanvasTest, ZeroHeightDisplayAreaNeverDividesByZero) {
  // A zero height falls back to a scale of 1000. NormToReal(500, 500) then gives 500 / 1000 = 0.5
  // on each axis.
  Canvas cv = NewCanvasGlobal("self", {}, RealUnion{0, 0, 1920, 0});
  EXPECT_EQ(cv.Scale(), 1000);
  EXPECT_EQ(cv.Local().Rect, (Rect{0, 0, 1000.0 * 1920, 1000}));
  auto [rx, ry] = cv.NormToReal(500, 500);
  EXPECT_DOUBLE_EQ(rx, 0.5);
  EXPECT_DOUBLE_EQ(ry, 0.5);
  // An unset canvas (scale 0) maps everything to the display area's origin.
  Canvas empty;
  auto [ex, ey] = empty.NormToReal(500, 500);
  EXPECT_EQ(ex, 0);
  EXPECT_EQ(ey, 0);
}

TEST(CanvasTest, LocalScreenIsNeverChangedByPeerOperations) {
  Canvas cv = canvasWith({{"p", {W, 0, 1600, 1000}, false}});
  Screen before = cv.Local();
  // Upsert, Remove and SetOnline on the local screen's id are all ignored, and an empty id is
  // never added.
  cv.Upsert("self", Rect{5000, 5000, 10, 10}, false);
  cv.Remove("self");
  cv.SetOnline("self", false);
  EXPECT_EQ(cv.Local(), before);

  cv.Upsert("", Rect{1, 1, 1, 1}, true);
  EXPECT_FALSE(cv.Get(""));
  cv.SetOnline("p", true);
  EXPECT_TRUE(cv.Get("p")->Online);
  cv.Upsert("p", Rect{-1600, 0, 1600, 1000}, false);
  EXPECT_EQ(*cv.Get("p"), (Screen{"p", {-1600, 0, 1600, 1000}, false, false}));
  cv.Remove("p");
  EXPECT_FALSE(cv.Get("p"));
  EXPECT_EQ(cv.Screens().size(), 1u);
}

TEST(CanvasTest, HitScreenSkipsInvalidRectsAndUsesHalfOpenEdges) {
  // "flat" has zero height, so it is never hit.
  Canvas cv = canvasWith({{"p", {W, 0, 1600, 1000}}, {"flat", {0, 0, 500, 0}}});
  EXPECT_EQ(cv.HitScreen(0, 0)->ID, "self");
  EXPECT_EQ(cv.HitScreen(W, 999.9)->ID, "p");  // the right edge belongs to the neighbour
  EXPECT_FALSE(cv.HitScreen(W + 1600, 10));
  // The bottom edge at y = 1000 is excluded, and so is the neighbour's right edge at W + 1600.
  EXPECT_FALSE(cv.HitScreen(10, 1000));
}

TEST(CanvasTest, SidesNormSizeAndLayout) {
  EXPECT_EQ(String(SideLeft), "left");
  EXPECT_EQ(String(SideRight), "right");
  EXPECT_EQ(String(SideTop), "top");
  EXPECT_EQ(String(SideBottom), "bottom");
  EXPECT_EQ(String(Side(7)), "?");
  EXPECT_EQ(NormSize(2560, 1600), (std::pair<double, double>{1600, 1000}));
  // A zero height falls back to a width of 1000 rather than dividing by zero.
  EXPECT_EQ(NormSize(2560, 0), (std::pair<double, double>{1000, 1000}));
  struct Placement {
    double X, Y, W, H;
  };
  std::map<std::string, Placement> layout{{"a", {1, 2, 3, 4}}};
  // layoutToRect copies X, Y, W and H field for field into a Rect under the same key.
  EXPECT_EQ(layoutToRect(layout).at("a"), (Rect{1, 2, 3, 4}));
}

}  // namespace
}  // namespace fv::kvm
