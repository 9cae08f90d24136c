#include "listeners/python_callback.hpp"

#include <Python.h>
#include <boost/format.hpp>
#include <boost/python.hpp>

#include "exceptions/tovi_exception.hpp"

namespace py = boost::python;

namespace {

// Clears a pending error that is an ordinary Exception and reports whether it did;
// anything else (KeyboardInterrupt, SystemExit) is left pending for the caller.
bool clear_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// The attribute, or null when it is missing or its lookup fails with an ordinary
// error. Stops at once on KeyboardInterrupt and the like.
py::handle<> lookup(PyObject* obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj, name);
    if (!value && !clear_ordinary_error()) py::throw_error_already_set();
    return py::handle<>(py::allow_null(value));
}

// co_argcount of the object's __code__: positional parameters, defaulted ones
// included. -1 when the object has no usable code object.
long code_argcount(PyObject* obj) {
    py::handle<> code = lookup(obj, "__code__");
    if (!code) return -1;
    py::handle<> count = lookup(code.get(), "co_argcount");
    if (!count || !PyLong_Check(count.get())) return -1;
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(count.get(), &overflow);
    return overflow ? -1 : n;
}

// The same count for callables without __code__ (builtins, functools.partial,
// objects with __call__), read from their signature. -1 when it has none.
long signature_argcount(PyObject* obj) {
    try {
        py::object inspect = py::import("inspect");
        py::object params =
            inspect.attr("signature")(py::object(py::borrowed(obj))).attr("parameters");
        py::object parameter = inspect.attr("Parameter");
        py::object positional_only = parameter.attr("POSITIONAL_ONLY");
        py::object positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD");
        long n = 0;
        py::object values = params.attr("values")();
        for (py::stl_input_iterator<py::object> it(values), end; it != end; ++it) {
            py::object kind = it->attr("kind");
            if (kind == positional_only || kind == positional_or_keyword) ++n;
        }
        return n;
    } catch (const py::error_already_set&) {
        if (!clear_ordinary_error()) throw;
        return -1;
    }
}

}  // namespace

PythonCallback::PythonCallback(const py::object& callback, int req_num_params)
    : _req_num_params(req_num_params) {
    PyObject* obj = callback.ptr();
    if (!PyCallable_Check(obj)) throw ToviInvalidCallback("Provided callback is not callable.");

    long n = code_argcount(obj);
    const bool counted_by_code = n >= 0;
    if (!counted_by_code) {
        n = signature_argcount(obj);
        if (n < 0) {
            throw ToviInvalidCallback(
                "Provided callback has no parameter list that can be inspected");
        }
    }

    // Only a method counted through its code object can be looked up again by
    // name on its object; other bound callables are kept and called as they are.
    if (counted_by_code && Py_TYPE(obj) == &PyMethod_Type) {
        if (n == _req_num_params + 1) {
            py::handle<> self = lookup(obj, "__self__");
            py::handle<> name = lookup(obj, "__name__");
            if (self && name && PyUnicode_Check(name.get())) {
                const char* text = PyUnicode_AsUTF8(name.get());
                if (!text && !clear_ordinary_error()) py::throw_error_already_set();
                if (text) {
                    _callback_obj = py::object(self);
                    _callback_method = text;
                    return;
                }
            }
            throw ToviInvalidCallback("Provided method callback has no usable name");
        }
        if (_req_num_params == 0) {
            throw ToviInvalidCallback(
                "Provided method callback should only have one (self) parameter");
        }
        throw ToviInvalidCallback(
            (boost::format("Provided method callback should have %1% parameter (including self)") %
             (_req_num_params + 1))
                .str());
    }

    if (n == _req_num_params) {
        _callback_fun = callback;
        return;
    }
    if (_req_num_params == 0) {
        throw ToviInvalidCallback("Provided function callback should not have parameters");
    }
    throw ToviInvalidCallback(
        (boost::format("Provided function callback should have %1% parameters") % _req_num_params)
            .str());
}

py::object PythonCallback::target() const {
    if (!_callback_obj.is_none()) return _callback_obj.attr(_callback_method.c_str());
    return _callback_fun;
}

void PythonCallback::call() const {
    target()();
}

void PythonCallback::call(const py::object& arg) const {
    target()(arg);
}

void PythonCallback::call(const py::object& arg1, const py::object& arg2) const {
    target()(arg1, arg2);
}

py::object PythonCallback::call_ret() const {
    return target()();
}

py::object PythonCallback::call_ret(const py::object& arg) const {
    return target()(arg);
}

py::object PythonCallback::call_ret(const py::object& arg1, const py::object& arg2) const {
    return target()(arg1, arg2);
}
