// Angle conversions and the Python type tests shared by the controllers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "embedded_python.hpp"
#include "utils.hpp"

using namespace app_test;
using namespace ToviUtils;

namespace {

// Exact equality, not a tolerance: each conversion must land on the same double as PI, and 90
// degrees on exactly PI / 2.
TEST(ToviUtils, AngleConversionsAreExactAtPi) {
    EXPECT_EQ(deg2rad(180.0), PI);
    EXPECT_EQ(rad2deg(PI), 180.0);
    EXPECT_EQ(deg2rad(90.0), PI / 2.0);
    EXPECT_EQ(rad2deg(-PI / 2.0), -90.0);
    // PI is the double written out to 16 significant digits.
    EXPECT_EQ(PI, 3.141592653589793);
}

TEST(ToviUtils, ToFloatSaturatesBeyondTheFloatRange) {
    const float inf = std::numeric_limits<float>::infinity();
    const float max = std::numeric_limits<float>::max();
    EXPECT_EQ(to_float(0.1), 0.1f);
    EXPECT_EQ(to_float(-0.0), 0.0f);
    EXPECT_TRUE(std::signbit(to_float(-0.0)));
    EXPECT_EQ(to_float(double(max)), max);
    EXPECT_EQ(to_float(-double(max)), -max);
    EXPECT_EQ(to_float(3.4028235e38), max);  // rounds down to the largest float
    // The largest float's ulp is 2^104, so adding 2^102 is only a quarter ulp. The value rounds
    // back to -max instead of overflowing.
    EXPECT_EQ(to_float(-(double(max) + 0x1p102)), -max);
    EXPECT_EQ(to_float(double(max) + 0x1p103), inf);  // a tie: rounds to even, beyond
    EXPECT_EQ(to_float(1e300), inf);
    EXPECT_EQ(to_float(-1e300), -inf);
    EXPECT_EQ(to_float(HUGE_VAL), inf);
    // The smallest subnormal double is far below the float range and underflows to zero.
    EXPECT_EQ(to_float(5e-324), 0.0f);
    // NaN passes through as NaN rather than being saturated.
    EXPECT_TRUE(std::isnan(to_float(std::nan(""))));
}

TEST(ToviUtils, TypeTests) {
    py::object ns = run("class F(float): pass\nclass I(int): pass\n");
    struct Case {
        const char* expression;
        bool is_bool;
        bool is_float;
    };
    // Only True and False count as bool, even though bool subclasses int in Python. Subclasses of
    // float (F) count as float. An int subclass (I), None and a numeric string count as neither.
    for (Case c :
         {Case{"1", false, false}, Case{"True", true, false}, Case{"False", true, false},
          Case{"1.0", false, true}, Case{"F(2.5)", false, true}, Case{"I(1)", false, false},
          Case{"None", false, false}, Case{"'1.0'", false, false}}) {
        py::object value = py::eval(c.expression, ns);
        EXPECT_EQ(PythonUtils::check_if_bool(value), c.is_bool) << c.expression;
        EXPECT_EQ(PythonUtils::check_if_float(value), c.is_float) << c.expression;
    }
}

TEST(ToviUtils, VectorsBecomeLists) {
    auto text = [](const py::list& list) {
        return std::string(py::extract<std::string>(py::str(list)));
    };
    EXPECT_EQ(text(PythonUtils::std_vector_to_py_list(std::vector<std::string>{})), "[]");
    EXPECT_EQ(text(PythonUtils::std_vector_to_py_list(std::vector<std::string>{"front", "rear"})),
              "['front', 'rear']");
    // unsigned char elements become Python ints, not one-character strings.
    EXPECT_EQ(text(PythonUtils::std_vector_to_py_list(std::vector<unsigned char>{0, 7, 255})),
              "[0, 7, 255]");
    // Both values are exact in binary, so their printed form matches the literals exactly.
    EXPECT_EQ(text(PythonUtils::std_vector_to_py_list(std::vector<float>{0.5f, -1.25f})),
              "[0.5, -1.25]");
}

}  // namespace
