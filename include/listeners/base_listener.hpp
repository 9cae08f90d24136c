// Base of every listener: knows its controller and may own a validated callable.
#pragma once

#include <boost/python/object_fwd.hpp>
#include <boost/shared_ptr.hpp>

#include "listeners/python_callback.hpp"

class BaseController;

class BaseListener {
  public:
    // With create_callback, the callable must take req_num_params parameters;
    // otherwise ToviInvalidCallback leaves the constructor.
    BaseListener(BaseController* ctrl_ptr, const boost::python::object& callback,
                 int req_num_params, bool create_callback);
    virtual ~BaseListener();

    BaseListener(const BaseListener&) = delete;
    BaseListener& operator=(const BaseListener&) = delete;

    virtual void check();

  protected:
    BaseController* _ctrl_ptr;  // not owned: the controller owns the listener
    PythonCallbackPtr _callback;
};

typedef boost::shared_ptr<BaseListener> BaseListenerPtr;
