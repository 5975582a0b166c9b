#include "input-helper/desktop.h"

#include <cmath>

namespace input {

double Rect::minX() const { return width < 0 ? x + width : x; }
double Rect::minY() const { return height < 0 ? y + height : y; }
double Rect::maxX() const { return width < 0 ? x : x + width; }
double Rect::maxY() const { return height < 0 ? y : y + height; }
double Rect::w() const { return std::fabs(width); }
double Rect::h() const { return std::fabs(height); }

bool Rect::contains(Point p) const {
  return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

}  // namespace input
