// Small helpers shared by the application core and the controllers. The Python
// conversions (ToviUtils::PythonUtils) live with the rest of the Python-facing
// runtime and are reached through this header too.
#pragma once

#include "python_runtime.hpp"

namespace ToviUtils {

// The double nearest to pi.
constexpr double PI = 3.141592653589793;

double rad2deg(double x);
double deg2rad(double x);

// The float nearest to x; beyond the float range an infinity of x's sign, and
// NaN for NaN (a plain conversion of an out-of-range double is undefined).
float to_float(double x);

}  // namespace ToviUtils
