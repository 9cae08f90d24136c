/*
 * Holds the controller pointer and, when asked, wraps the Python callable, checked for
 * req_num_params parameters; check does nothing by default.
 */
#include "listeners/base_listener.hpp"

#include <boost/python/object.hpp>

BaseListener::BaseListener(BaseController* ctrl_ptr, const boost::python::object& callback,
                           int req_num_params, bool create_callback)
    : _ctrl_ptr(ctrl_ptr) {
    if (create_callback) _callback.reset(new PythonCallback(callback, req_num_params));
}

BaseListener::~BaseListener() = default;

void BaseListener::check() {}
