#pragma once
// Rectangles and points in device pixels, as the canvas and the windows' layout use them.

namespace kw {

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};
struct TPoint {
  int X = 0, Y = 0;
  bool operator==(const TPoint&) const = default;
};

}  // namespace kw
