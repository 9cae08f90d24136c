#include "utils.hpp"

namespace ToviUtils {

double rad2deg(double x) {
    return (180.0 * x) / PI;
}

double deg2rad(double x) {
    return (PI * x) / 180.0;
}

}  // namespace ToviUtils
