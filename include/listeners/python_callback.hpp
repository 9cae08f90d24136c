// A Python callable handed to the system, checked once for its parameter count
// and called later, on the polling Python thread only.
#pragma once

#include <boost/python/object.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

class PythonCallback {
  public:
    // Throws ToviInvalidCallback when the object is not callable or does not take
    // exactly req_num_params positional parameters (self not counted).
    PythonCallback(const boost::python::object& callback, int req_num_params);

    PythonCallback(const PythonCallback&) = delete;
    PythonCallback& operator=(const PythonCallback&) = delete;

    // A Python exception raised by the callable leaves as error_already_set.
    void call() const;
    void call(const boost::python::object& arg) const;
    void call(const boost::python::object& arg1, const boost::python::object& arg2) const;
    boost::python::object call_ret() const;
    boost::python::object call_ret(const boost::python::object& arg) const;
    boost::python::object call_ret(const boost::python::object& arg1,
                                   const boost::python::object& arg2) const;

  private:
    boost::python::object target() const;

    // Exactly one of _callback_fun and _callback_obj is set (not None).
    boost::python::object _callback_fun;
    boost::python::object _callback_obj;
    std::string _callback_method;
    int _req_num_params;
};

typedef boost::shared_ptr<PythonCallback> PythonCallbackPtr;
