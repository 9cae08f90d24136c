#include "utils.hpp"

#include <Python.h>
#include <boost/python/errors.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ToviUtils {

double rad2deg(double x) {
    return (180.0 * x) / PI;
}

double deg2rad(double x) {
    return (PI * x) / 180.0;
}

namespace PythonUtils {

bool check_if_bool(const boost::python::object& obj) {
    return Py_TYPE(obj.ptr()) == &PyBool_Type;
}

bool check_if_float(const boost::python::object& obj) {
    return PyFloat_Check(obj.ptr()) != 0;
}

template boost::python::list std_vector_to_py_list(const std::vector<std::string>&);
template boost::python::list std_vector_to_py_list(const std::vector<unsigned char>&);
template boost::python::list std_vector_to_py_list(const std::vector<float>&);

}  // namespace PythonUtils

namespace detail {

ScopedGilRelease::ScopedGilRelease() : _state(nullptr) {
    if (Py_IsInitialized() && !_Py_IsFinalizing() && PyGILState_Check()) {
        _state = PyEval_SaveThread();
    }
}

ScopedGilRelease::~ScopedGilRelease() {
    if (_state) PyEval_RestoreThread(static_cast<PyThreadState*>(_state));
}

void interruptible_sleep_ms(int milliseconds) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto now = clock::now();
        if (now >= end) return;
        {
            ScopedGilRelease unlocked;
            std::this_thread::sleep_for(
                std::min<clock::duration>(end - now, std::chrono::milliseconds(50)));
        }
        if (PyGILState_Check() && PyErr_CheckSignals() != 0)
            boost::python::throw_error_already_set();
    }
}

}  // namespace detail

}  // namespace ToviUtils
