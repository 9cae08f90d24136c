/*
 * Lets the tests run Python source inside the test process. A global gtest environment registers
 * the built-in module core_hooks, and the inbound fixture's modules, before it starts the
 * interpreter. core_hooks.add and core_hooks.delete act on whichever TestController
 * set_current_controller named last. run executes source in __main__ and returns that namespace,
 * and take_python_error reads the pending exception's type name and clears it.
 */
#include "embedded_python.hpp"

#include <gtest/gtest.h>

#include "inbound_fixture.hpp"

namespace app_test {

namespace {

// Null until set_current_controller is called, and the hooks use it as it stands, so a test must
// set it before its Python code calls add or delete.
TestController* current = nullptr;

void hook_add(const std::string& name, const py::object& callback, bool fast) {
    BaseListenerPtr listener(new CallingListener(current, callback));
    if (fast) {
        current->add_fast_listener(name, listener);
    } else {
        current->add_listener(name, listener);
    }
}

void hook_delete(const std::string& name) {
    current->delete_listener(name);
}

BOOST_PYTHON_MODULE(core_hooks) {
    py::def("add", &hook_add, (py::arg("name"), py::arg("callback"), py::arg("fast") = false));
    py::def("delete", &hook_delete);
}

class PythonEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Inittab entries are read only when the interpreter starts, so both appends have to come
        // before Py_Initialize.
        PyImport_AppendInittab("core_hooks", &PyInit_core_hooks);
        inbound_fixture::append_to_inittab();
        Py_Initialize();
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

void set_current_controller(TestController* controller) {
    current = controller;
}

py::object run(const std::string& source) {
    py::object main_ns = py::import("__main__").attr("__dict__");
    py::exec(source.c_str(), main_ns);
    return main_ns;
}

std::string take_python_error() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // When no error is pending, PyErr_Fetch yields a null type, and the result is the empty
    // string.
    std::string name = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "";
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return name;
}

}  // namespace app_test
