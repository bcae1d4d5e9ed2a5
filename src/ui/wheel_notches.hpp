#pragma once
// Whole wheel notches out of the wheel's angle deltas. A mouse wheel sends 120 per notch; a
// touchpad or a high-resolution wheel sends many smaller deltas, which add up here to the same
// notches instead of each being dropped as less than one.

namespace corvath::ui {

class WheelNotches {
 public:
  static constexpr int NOTCH = 120;

  // Adds a delta (positive: away from the user) and returns the whole notches now complete, with
  // the sign of the movement; what is left over waits for the next delta. A turn the other way
  // starts afresh, so a leftover never holds back or pushes the new direction.
  int add(int delta) {
    if (delta == 0) return 0;
    if ((delta > 0) != (pending_ > 0) && pending_ != 0) pending_ = 0;
    pending_ += delta;
    const int notches = pending_ / NOTCH;  // truncated toward zero
    pending_ -= notches * NOTCH;
    return notches;
  }
  void reset() { pending_ = 0; }

 private:
  int pending_ = 0;
};

}  // namespace corvath::ui
