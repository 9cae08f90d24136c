#include "utils.hpp"

#include <cmath>
#include <limits>

namespace ToviUtils {

double rad2deg(double x) {
    return (180.0 * x) / PI;
}

double deg2rad(double x) {
    return (PI * x) / 180.0;
}

float to_float(double x) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Half a unit above the largest float: what lies below still rounds to it.
    constexpr double kRoundsToMax = kMax + 0x1p103;
    if (std::isnan(x) || std::fabs(x) <= kMax) return static_cast<float>(x);
    const float bound = std::fabs(x) < kRoundsToMax ? std::numeric_limits<float>::max() : HUGE_VALF;
    return x > 0 ? bound : -bound;
}

}  // namespace ToviUtils
