// Angle conversions and the Python type tests shared by the controllers.
#include <gtest/gtest.h>

#include "embedded_python.hpp"
#include "utils.hpp"

using namespace app_test;
using namespace ToviUtils;

namespace {

TEST(ToviUtils, AngleConversionsAreExactAtPi) {
    EXPECT_EQ(deg2rad(180.0), PI);
    EXPECT_EQ(rad2deg(PI), 180.0);
    EXPECT_EQ(deg2rad(90.0), PI / 2.0);
    EXPECT_EQ(rad2deg(-PI / 2.0), -90.0);
    EXPECT_EQ(PI, 3.141592653589793);
}

TEST(ToviUtils, TypeTests) {
    py::object ns = run("class F(float): pass\nclass I(int): pass\n");
    struct Case {
        const char* expression;
        bool is_bool;
        bool is_float;
    };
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
    EXPECT_EQ(text(PythonUtils::std_vector_to_py_list(std::vector<unsigned char>{0, 7, 255})),
              "[0, 7, 255]");
    EXPECT_EQ(text(PythonUtils::std_vector_to_py_list(std::vector<float>{0.5f, -1.25f})),
              "[0.5, -1.25]");
}

}  // namespace
