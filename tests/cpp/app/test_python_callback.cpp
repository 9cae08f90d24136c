// Validation and calling of the Python callables that applications hand over.
#include <gtest/gtest.h>

#include "embedded_python.hpp"
#include "exceptions/tovi_exception.hpp"
#include "listeners/python_callback.hpp"

using namespace app_test;

namespace {

// Python source that defines the callables in the table. Each one appends its arguments as a tuple
// to `calls`, so the call tests can check both the order and the values that arrived.
const char* const kDefinitions = R"(
import functools

calls = []

def none(): calls.append(())
def one(a): calls.append((a,))
def two(a, b): calls.append((a, b))
def defaulted(a=1): calls.append((a,))
def varargs(*args): calls.append(args)
def keyword_only(a, *, k=0): calls.append((a,))

class Holder:
    def m_none(self): calls.append(('m',))
    def m_one(self, a): calls.append(('m', a))
    @classmethod
    def c_one(cls, a): calls.append(('c', a))
    @staticmethod
    def s_one(a): calls.append(('s', a))

class CallableObject:
    def __call__(self, a): calls.append(('o', a))

class FakeCode:
    __code__ = 5                   # not a code object: counted from the signature
    def __call__(self, a): calls.append(('f', a))

class Builds:
    def __init__(self, a): calls.append(('b', a))

holder = Holder()
)";

// One table row. The expression is evaluated to a callable and passed to PythonCallback with
// `required`. The row then expects either acceptance or a ToviInvalidCallback with exactly `error`
// as its message.
struct Case {
    const char* label;
    const char* expression;  // evaluated after kDefinitions
    int required;
    const char* error;  // nullptr: accepted
};

// The rows fix the counting rules. A defaulted parameter still counts. `*args` adds nothing, so
// `varargs` with one required is rejected. Keyword-only parameters are ignored. Bound-method
// messages count self, so m_none with 1 required asks for "2 parameter". A builtin whose signature
// cannot be read, such as max, is rejected.
const Case kCases[] = {
    {"function, exact count", "one", 1, nullptr},
    {"function without parameters", "none", 0, nullptr},
    {"defaulted parameter counts", "defaulted", 0,
     "Provided function callback should not have parameters"},
    {"function, too few", "one", 2, "Provided function callback should have 2 parameters"},
    {"function, too many", "two", 1, "Provided function callback should have 1 parameters"},
    {"variable positional not counted", "varargs", 0, nullptr},
    {"variable positional, one required", "varargs", 1,
     "Provided function callback should have 1 parameters"},
    {"keyword-only not counted", "keyword_only", 1, nullptr},
    {"lambda", "lambda a, b: None", 2, nullptr},
    {"bound method", "holder.m_one", 1, nullptr},
    {"bound method, self only, one required", "holder.m_none", 1,
     "Provided method callback should have 2 parameter (including self)"},
    {"bound method, one extra, none required", "holder.m_one", 0,
     "Provided method callback should only have one (self) parameter"},
    {"bound method, self only, none required", "holder.m_none", 0, nullptr},
    {"class method through its class", "Holder.c_one", 1, nullptr},
    {"static method through an instance", "holder.s_one", 1, nullptr},
    {"int", "5", 1, "Provided callback is not callable."},
    {"str", "'text'", 0, "Provided callback is not callable."},
    {"None", "None", 0, "Provided callback is not callable."},
    {"builtin with a signature", "len", 1, nullptr},
    {"builtin with a signature, wrong count", "len", 2,
     "Provided function callback should have 2 parameters"},
    {"builtin with variable parameters", "print", 0, nullptr},
    {"builtin without a signature", "max", 1,
     "Provided callback has no parameter list that can be inspected"},
    {"partial", "functools.partial(two, 1)", 1, nullptr},
    {"partial, wrong count", "functools.partial(two, 1)", 0,
     "Provided function callback should not have parameters"},
    {"object with __call__", "CallableObject()", 1, nullptr},
    {"object with __call__, wrong count", "CallableObject()", 0,
     "Provided function callback should not have parameters"},
    {"object with a __code__ that is no code object", "FakeCode()", 1, nullptr},
    {"class as callable", "Builds", 1, nullptr},
    {"bound builtin method", "[].append", 1, nullptr},
};

class PythonCallbackTest : public ::testing::TestWithParam<Case> {};

// Accepted rows must construct without throwing. Rejected rows must throw the exact message and
// leave no Python error pending.
TEST_P(PythonCallbackTest, ValidatesParameterCount) {
    const Case& c = GetParam();
    py::object ns = run(kDefinitions);
    py::object callable = py::eval(c.expression, ns);
    if (!c.error) {
        EXPECT_NO_THROW(PythonCallback(callable, c.required));
        return;
    }
    try {
        PythonCallback callback(callable, c.required);
        // Reached only if the constructor returned, which a rejected row must not allow.
        FAIL() << "accepted";
    } catch (const ToviInvalidCallback& e) {
        EXPECT_STREQ(c.error, e.what());
    }
    // An error raised while checking the callable must not stay set, or it would surface in later,
    // unrelated Python calls.
    EXPECT_FALSE(PyErr_Occurred());
}

// gtest names allow only letters, digits and underscores, so every other character becomes '_'.
// For example, "function, exact count" becomes "function__exact_count".
INSTANTIATE_TEST_SUITE_P(Table, PythonCallbackTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p; ++p) {
                                 // The cast avoids passing a negative char to isalnum, which is
                                 // undefined for values outside unsigned char and EOF.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// Copies the `calls` list out of the namespace that ran kDefinitions.
py::list calls(const py::object& ns) {
    return py::list(ns["calls"]);
}

TEST(PythonCallbackCall, PassesPositionalArgumentsAndReturnsResults) {
    py::object ns = run(std::string(kDefinitions) + "def add(a, b): return a + b\n");
    PythonCallback one(ns["one"], 1);
    one.call(py::object(7));
    PythonCallback two(ns["two"], 2);
    two.call(py::object("x"), py::object(3));
    PythonCallback none(ns["none"], 0);
    none.call();
    // Each call leaves one tuple, in call order: one gives (7,), two gives ('x', 3), and none
    // gives ().
    EXPECT_EQ(py::extract<std::string>(py::str(calls(ns)))(), "[(7,), ('x', 3), ()]");

    PythonCallback add(ns["add"], 2);
    EXPECT_EQ(py::extract<int>(add.call_ret(py::object(2), py::object(3)))(), 5);
    // A function without a return statement gives Python None through call_ret.
    EXPECT_TRUE(PythonCallback(ns["none"], 0).call_ret().is_none());
}

TEST(PythonCallbackCall, LooksTheMethodUpOnItsObjectAtEveryCall) {
    py::object ns = run(kDefinitions);
    PythonCallback callback(py::eval("holder.m_one", ns), 1);
    callback.call(py::object(1));
    // Assigning on the instance shadows the class's m_one. The second call reaching the lambda
    // shows the callback resolves the method at call time rather than holding the first bound
    // method.
    run("holder.m_one = lambda a: calls.append(('replaced', a))\n");
    callback.call(py::object(2));
    EXPECT_EQ(py::extract<std::string>(py::str(calls(ns)))(), "[('m', 1), ('replaced', 2)]");
}

TEST(PythonCallbackCall, KeepsTheCallableAliveAndReleasesItWhenDestroyed) {
    py::object ns = run("import weakref\ndef make():\n    def f(a): return a\n    return f\n");
    py::object function = ns["make"]();
    py::object ref = ns["weakref"].attr("ref")(function);
    {
        PythonCallback callback(function, 1);
        // Dropping this reference leaves the callback as the function's only holder. A live weak
        // reference therefore proves the callback keeps it.
        function = py::object();
        EXPECT_FALSE(ref().is_none());
        EXPECT_EQ(py::extract<int>(callback.call_ret(py::object(4)))(), 4);
    }
    // Destroying the callback released the last reference, so the function is gone.
    EXPECT_TRUE(ref().is_none());
}

TEST(PythonCallbackCall, PythonErrorPassesThroughAndCallbackStaysUsable) {
    py::object ns =
        run("count = 0\ndef flaky(a):\n    global count\n    count += 1\n"
            "    if count == 1: raise ValueError('first')\n    return a\n");
    PythonCallback callback(ns["flaky"], 1);
    // The Python exception surfaces as error_already_set. After it, the type name is read from the
    // pending error.
    EXPECT_THROW(callback.call(py::object(1)), py::error_already_set);
    EXPECT_EQ(take_python_error(), "ValueError");
    // The failure of the first call does not disable the callback: the second call returns its
    // argument.
    EXPECT_EQ(py::extract<int>(callback.call_ret(py::object(9)))(), 9);
}

TEST(PythonCallbackCall, MissingMethodRaisesAttributeError) {
    py::object ns = run(kDefinitions);
    PythonCallback callback(py::eval("holder.m_one", ns), 1);
    // The method is saved before it is deleted from the class, so it can be put back afterwards.
    run("Holder.m_one_saved = Holder.m_one\ndel Holder.m_one\n");
    EXPECT_THROW(callback.call(py::object(1)), py::error_already_set);
    EXPECT_EQ(take_python_error(), "AttributeError");
    // Restores Holder to the definition the other tests expect.
    run("Holder.m_one = Holder.m_one_saved\n");
}

}  // namespace
