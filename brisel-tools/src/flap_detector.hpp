#pragma once
// Tells when a watched condition keeps changing: each change adds 1 to a penalty that decays
// with the given half-life; reaching the threshold reports "flapping" once, and it is reported
// again only after the decayed penalty has dropped below the threshold before a later change.
#include <cmath>
#include <cstdint>
#include <optional>

namespace brisel {

template <class V>
class FlapDetector {
 public:
  FlapDetector(double threshold, double half_life_us) : threshold_(threshold), half_life_us_(half_life_us) {}

  // True exactly when this observation makes the condition start flapping.
  bool update(std::uint64_t now_us, const V& value) {
    if (!last_value_) {
      last_value_ = value;
      return false;
    }
    const bool changed = !(*last_value_ == value);
    last_value_ = value;
    if (!changed) return false;
    return record_event(now_us);
  }

  // Counts one event that carries no value (each call is a change); true exactly when it makes
  // the condition start flapping.
  bool record_event(std::uint64_t now_us) {
    if (last_change_us_ != 0 && half_life_us_ > 0) {
      const double dt = now_us > last_change_us_ ? static_cast<double>(now_us - last_change_us_) : 0.0;
      penalty_ *= std::exp2(-dt / half_life_us_);
    }
    last_change_us_ = now_us;
    if (flapping_) {
      if (penalty_ < threshold_) {
        flapping_ = false;
      } else {
        penalty_ += 1.0;
        return false;
      }
    }
    penalty_ += 1.0;
    if (penalty_ >= threshold_) {
      flapping_ = true;
      return true;
    }
    return false;
  }

  double penalty() const { return penalty_; }
  bool flapping() const { return flapping_; }
  std::uint64_t last_change_us() const { return last_change_us_; }

 private:
  std::optional<V> last_value_;
  double penalty_ = 0.0;
  double threshold_;
  double half_life_us_;
  std::uint64_t last_change_us_ = 0;
  bool flapping_ = false;
};

}  // namespace brisel
