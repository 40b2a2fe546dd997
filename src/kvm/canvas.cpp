/*
 * Keeps the screens in a shared normalized space in which the local display is 1000 units high,
 * and decides where the pointer goes when it leaves a screen. Local geometry comes from the real
 * display union, applied by NewCanvasGlobal or SetSelfRect through setReal, which also fixes the
 * scale and origin used by RealToNorm and NormToReal. Upsert, Remove and SetOnline edit remote
 * screens and leave the local one alone. Cross and EnterFromLocal both choose a neighbour with
 * adjacentAcrossEdge and a landing point with projectInto.
 */
#include "kvm/canvas.h"

#include <algorithm>

namespace fv::kvm {

namespace {

// Screens may sit up to this far apart and still be neighbours; spans must overlap within it.
constexpr double kGapSlack = 28;
// Neighbours may overlap each other by up to this much.
constexpr double kMaxOverlap = 100;
// The landing point sits this far inside the neighbour's facing edge.
constexpr double kLandInset = 3;

double clamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

std::string String(Side s) {
  switch (s) {
    case SideLeft: return "left";
    case SideRight: return "right";
    case SideTop: return "top";
    case SideBottom: return "bottom";
  }
  return "?";
}

std::pair<double, double> NormSize(double w, double h) {
  // Width is scaled to a height of 1000, e.g. 1920x1080 gives about 1777.8x1000; a non-positive
  // height gives a square.
  if (h <= 0) return {1000, 1000};
  return {1000 * w / h, 1000};
}

Canvas NewCanvasGlobal(const ScreenID& selfID, const std::map<ScreenID, Rect>& layout,
                       const RealUnion& realUnion) {
  Canvas c;
  // If selfID is missing from the layout, the local screen is placed at the origin.
  double x = 0, y = 0;
  if (auto it = layout.find(selfID); it != layout.end()) {
    x = it->second.X;
    y = it->second.Y;
  }
  c.setReal(realUnion);
  c.selfOffX = x;
  c.selfOffY = y;
  c.mainLocal = selfID;
  double realH = realUnion.maxY - realUnion.minY;
  if (realH <= 0) realH = 1;
  auto [w, h] = NormSize(realUnion.maxX - realUnion.minX, realH);
  // The local screen's size always comes from the real display, never from the layout.
  c.screens[selfID] = Screen{selfID, Rect{x, y, w, h}, true, true};
  for (const auto& [id, r] : layout) {
    if (id == selfID) continue;
    c.screens[id] = Screen{id, r, false, false};
  }
  return c;
}

void Canvas::setReal(const RealUnion& u) {
  double realH = u.maxY - u.minY;
  if (realH <= 0) realH = 1;
  // One real unit spans scale normalized units; a union 1080 high gives about 0.926.
  scale = 1000 / realH;
  cgMinX = u.minX;
  cgMinY = u.minY;
}

void Canvas::SetSelfRect(const Rect& r, const RealUnion& u) {
  setReal(u);
  selfOffX = r.X;
  selfOffY = r.Y;
  auto it = screens.find(mainLocal);
  if (it == screens.end()) return;
  double realH = u.maxY - u.minY;
  if (realH <= 0) realH = 1;
  auto [w, h] = NormSize(u.maxX - u.minX, realH);
  it->second.Rect = Rect{r.X, r.Y, w, h};
}

std::optional<Screen> Canvas::Get(const ScreenID& id) const {
  auto it = screens.find(id);
  if (it == screens.end()) return std::nullopt;
  return it->second;
}

Screen Canvas::Local() const {
  auto it = screens.find(mainLocal);
  return it == screens.end() ? Screen{} : it->second;
}

void Canvas::Upsert(const ScreenID& id, const Rect& r, bool online) {
  // An empty id is ignored, and the local screen's rect changes only through SetSelfRect.
  if (id.empty()) return;
  auto it = screens.find(id);
  if (it == screens.end()) {
    screens[id] = Screen{id, r, online, false};
    return;
  }
  if (it->second.Local) return;
  it->second.Rect = r;
  it->second.Online = online;
}

void Canvas::Remove(const ScreenID& id) {
  auto it = screens.find(id);
  if (it != screens.end() && !it->second.Local) screens.erase(it);
}

void Canvas::SetOnline(const ScreenID& id, bool online) {
  auto it = screens.find(id);
  if (it != screens.end() && !it->second.Local) it->second.Online = online;
}

std::optional<Screen> Canvas::HitScreen(double x, double y) const {
  // Screens are scanned in ID order, so where rects overlap the smallest ID wins.
  for (const auto& [id, s] : screens)
    if (s.Rect.Valid() && s.Rect.Contains(x, y)) return s;
  return std::nullopt;
}

std::pair<double, double> Canvas::RealToNorm(double rx, double ry) const {
  // Example: a union starting at (0,0), 1080 high, with self offset (2000,0) maps real (960,540)
  // to about (2888.9,500).
  return {(rx - cgMinX) * scale + selfOffX, (ry - cgMinY) * scale + selfOffY};
}

std::pair<double, double> Canvas::NormToReal(double nx, double ny) const {
  // A zero scale maps every point to the union origin.
  if (scale == 0) return {cgMinX, cgMinY};
  return {(nx - selfOffX) / scale + cgMinX, (ny - selfOffY) / scale + cgMinY};
}

std::optional<Screen> Canvas::adjacentAcrossEdge(const Screen& cur, Side edge, double cx,
                                                 double cy) const {
  const Rect& c = cur.Rect;
  std::optional<Screen> best;
  double bestScore = 0;
  for (const auto& [id, s] : screens) {
    if (s.ID == cur.ID || !s.Rect.Valid()) continue;
    const Rect& r = s.Rect;
    bool beyond;
    double gap;
    bool vertical;  // the tangent axis
    switch (edge) {
      // beyond means the candidate reaches past cur's edge on that side; gap is the free space
      // between the facing edges and is negative where they overlap.
      case SideLeft: beyond = r.X < c.X; gap = c.X - r.MaxX(); vertical = true; break;
      case SideRight: beyond = r.MaxX() > c.MaxX(); gap = r.X - c.MaxX(); vertical = true; break;
      case SideTop: beyond = r.Y < c.Y; gap = c.Y - r.MaxY(); vertical = false; break;
      case SideBottom: beyond = r.MaxY() > c.MaxY(); gap = r.Y - c.MaxY(); vertical = false; break;
      default: return std::nullopt;
    }
    // Gaps from -kMaxOverlap to kGapSlack are accepted, and the spans along the edge must also
    // overlap within kGapSlack.
    if (!beyond || gap < -kMaxOverlap || gap > kGapSlack) continue;
    double lo, hi, p;
    if (vertical) {
      if (!(r.Y < c.MaxY() + kGapSlack && c.Y < r.MaxY() + kGapSlack)) continue;
      lo = r.Y, hi = r.MaxY(), p = cy;
    } else {
      if (!(r.X < c.MaxX() + kGapSlack && c.X < r.MaxX() + kGapSlack)) continue;
      lo = r.X, hi = r.MaxX(), p = cx;
    }
    double tangent = p < lo ? lo - p : (p > hi ? p - hi : 0);
    // Distance along the edge outside the candidate's span weighs 1000 times more than gap:
    // tangent 0 with gap 20 scores 20, while tangent 1 with gap 0 scores 1000. Ties keep the first
    // screen in ID order.
    double score = 1000 * tangent + std::max(0.0, gap);
    if (!best || score < bestScore) {
      best = s;
      bestScore = score;
    }
  }
  return best;
}

std::pair<double, double> projectInto(const Rect& r, Side edge, double x, double y) {
  switch (edge) {
    // Lands kLandInset inside the neighbour's edge facing the direction of travel, with the other
    // coordinate clamped to the last whole unit inside r; leaving left lands near r's right edge.
    case SideLeft: return {r.X + r.W - kLandInset, clamp(y, r.Y, r.Y + r.H - 1)};
    case SideRight: return {r.X + kLandInset, clamp(y, r.Y, r.Y + r.H - 1)};
    case SideBottom: return {clamp(x, r.X, r.X + r.W - 1), r.Y + kLandInset};
    default: return {clamp(x, r.X, r.X + r.W - 1), r.Y + r.H - kLandInset};
  }
}

CrossResult Canvas::Cross(const Screen& cur, double fromX, double fromY, double dx,
                          double dy) const {
  const Rect& c = cur.Rect;
  double px = fromX + dx, py = fromY + dy;
  if (c.Contains(px, py)) return {cur, px, py, false};
  // ox and oy measure how far past each edge the target lies, and the axis with the larger
  // overshoot is tried first: 5 past the right and 30 past the bottom tries bottom, then right.
  double ox = px < c.X ? c.X - px : (px >= c.MaxX() ? px - c.MaxX() : 0);
  double oy = py < c.Y ? c.Y - py : (py >= c.MaxY() ? py - c.MaxY() : 0);
  std::optional<Side> horiz, vert;
  if (px < c.X) horiz = SideLeft;
  else if (px >= c.MaxX()) horiz = SideRight;
  if (py < c.Y) vert = SideTop;
  else if (py >= c.MaxY()) vert = SideBottom;
  std::optional<Side> order[2] = {horiz, vert};
  if (ox < oy) std::swap(order[0], order[1]);
  for (const auto& edge : order) {
    if (!edge) continue;
    auto n = adjacentAcrossEdge(cur, *edge, px, py);
    // An offline neighbour is passed over and the other axis is tried.
    if (n && n->Online) {
      auto [nx, ny] = projectInto(n->Rect, *edge, px, py);
      return {*n, nx, ny, true};
    }
  }
  // No neighbour: the pointer stops at the edge.
  return {cur, clamp(px, c.X, c.X + c.W - 1), clamp(py, c.Y, c.Y + c.H - 1), false};
}

EnterResult Canvas::EnterFromLocal(double nx, double ny, double cornerNorm) const {
  const Screen* cur = nullptr;
  for (const auto& [id, s] : screens) {
    // Only a local screen that contains the point can start a crossing.
    if (s.Local && s.Rect.Valid() && s.Rect.Contains(nx, ny)) {
      cur = &s;
      break;
    }
  }
  if (!cur) return {};
  const Rect& c = cur->Rect;
  Side edge;
  // The point must lie within one unit of an edge; right and left are tested before top and
  // bottom, so a corner counts as a side edge.
  if (nx >= c.X + c.W - 1) edge = SideRight;
  else if (nx <= c.X + 1) edge = SideLeft;
  else if (ny <= c.Y + 1) edge = SideTop;
  else if (ny >= c.Y + c.H - 1) edge = SideBottom;
  else return {};
  // Points within cornerNorm of either end of the chosen edge do not cross; 0 or less turns this
  // off.
  if (cornerNorm > 0) {
    bool inZone = (edge == SideLeft || edge == SideRight)
                      ? (ny < c.Y + cornerNorm || ny > c.Y + c.H - cornerNorm)
                      : (nx < c.X + cornerNorm || nx > c.X + c.W - cornerNorm);
    if (inZone) return {};
  }
  auto n = adjacentAcrossEdge(*cur, edge, nx, ny);
  // The neighbour must be a remote screen that is online.
  if (!n || n->Local || !n->Online) return {};
  auto [ex, ey] = projectInto(n->Rect, edge, nx, ny);
  return {*n, ex, ey, true};
}

}  // namespace fv::kvm
