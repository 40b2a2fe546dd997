// The screen canvas: where the screens of all participating machines sit on one plane.
//
// Canvas units: every screen is 1000 units tall and keeps its aspect ratio, so a 1920x1080
// screen is 1777.78 x 1000. X grows to the right, Y downwards. The canvas has no lock of its
// own; its owner serialises access.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "input/backend.h"

namespace fv::kvm {

// The local display area in real pixels: minX, minY, maxX, maxY.
using RealUnion = input::Bounds;

struct Rect {
  double X = 0, Y = 0, W = 0, H = 0;

  double MaxX() const { return X + W; }
  double MaxY() const { return Y + H; }
  bool Valid() const { return W > 0 && H > 0; }
  // Left and top edges inside, right and bottom edges outside.
  bool Contains(double x, double y) const { return X <= x && x < X + W && Y <= y && y < Y + H; }
  bool operator==(const Rect&) const = default;
};

// The device id of the machine a screen belongs to.
using ScreenID = std::string;

struct Screen {
  ScreenID ID;
  ::fv::kvm::Rect Rect;
  bool Online = false;  // a KVM connection to that machine is up
  bool Local = false;   // this machine's own screen
  bool operator==(const Screen&) const = default;
};

enum class Side : int { SideLeft = 0, SideRight = 1, SideTop = 2, SideBottom = 3 };
inline constexpr Side SideLeft = Side::SideLeft;
inline constexpr Side SideRight = Side::SideRight;
inline constexpr Side SideTop = Side::SideTop;
inline constexpr Side SideBottom = Side::SideBottom;

// "left", "right", "top", "bottom"; "?" for any other value.
std::string String(Side s);

// A screen of w x h pixels in canvas units: (1000*w/h, 1000); (1000, 1000) when h <= 0.
std::pair<double, double> NormSize(double w, double h);

// A layout (device id -> placement with X, Y, W, H) as canvas rectangles, field for field.
template <class Placement>
std::map<ScreenID, Rect> layoutToRect(const std::map<std::string, Placement>& layout) {
  std::map<ScreenID, Rect> out;
  for (const auto& [id, p] : layout) out[id] = Rect{p.X, p.Y, p.W, p.H};
  return out;
}

struct CrossResult {
  Screen next;
  double nx = 0, ny = 0;
  bool crossed = false;
};

struct EnterResult {
  Screen cand;
  double ex = 0, ey = 0;
  bool ok = false;
};

class Canvas {
 public:
  Canvas() = default;

  void SetSelfRect(const Rect& r, const RealUnion& realUnion);

  std::optional<Screen> Get(const ScreenID& id) const;
  // The local screen (an empty screen when there is none).
  Screen Local() const;
  // Every screen, by id.
  const std::map<ScreenID, Screen>& Screens() const { return screens; }

  void Upsert(const ScreenID& id, const Rect& r, bool online);
  void Remove(const ScreenID& id);
  void SetOnline(const ScreenID& id, bool online);

  std::optional<Screen> HitScreen(double x, double y) const;

  std::pair<double, double> RealToNorm(double rx, double ry) const;
  std::pair<double, double> NormToReal(double nx, double ny) const;
  // A length in real pixels as canvas units.
  double NormCorner(double px) const { return px * scale; }

  // Moves a point on cur by (dx, dy): stays, crosses into an online neighbour, or stops at
  // the edge.
  CrossResult Cross(const Screen& cur, double fromX, double fromY, double dx, double dy) const;
  // The real local cursor at (nx, ny) canvas units touching an edge with an online peer
  // behind it.
  EnterResult EnterFromLocal(double nx, double ny, double cornerNorm) const;

  // The best neighbour of cur across edge, near the point (cx, cy).
  std::optional<Screen> adjacentAcrossEdge(const Screen& cur, Side edge, double cx,
                                           double cy) const;

  double Scale() const { return scale; }

 private:
  friend Canvas NewCanvasGlobal(const ScreenID&, const std::map<ScreenID, Rect>&, const RealUnion&);
  void setReal(const RealUnion& realUnion);

  std::map<ScreenID, Screen> screens;
  double cgMinX = 0, cgMinY = 0;
  double scale = 0;
  double selfOffX = 0, selfOffY = 0;
  ScreenID mainLocal;
};

Canvas NewCanvasGlobal(const ScreenID& selfID, const std::map<ScreenID, Rect>& layout,
                       const RealUnion& realUnion);

// Where the pointer lands inside neighbour r after crossing an edge.
std::pair<double, double> projectInto(const Rect& r, Side edge, double x, double y);

}  // namespace fv::kvm
