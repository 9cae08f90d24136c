// An interpreter inside the test program, with a small module "core_hooks"
// through which Python code reaches the controller under test.
#pragma once

#include <boost/python.hpp>

#include <string>

#include "controllers/base_controller.hpp"

namespace app_test {

namespace py = boost::python;

// A controller without DDS whose registries the tests fill directly.
class TestController : public BaseController {
  public:
    TestController() : BaseController("test_app", {}, false, json::object()) {}

    using BaseController::add_fast_listener;
    using BaseController::add_listener;
    using BaseController::wait_for_available_data;

    void set_available_data() {
        boost::mutex::scoped_lock lock(_incoming_data_mutex);
        _available_data = true;
    }

    int slow_hook_runs = 0;
    int fast_hook_runs = 0;

  protected:
    void check_listeners_internal() override { ++slow_hook_runs; }
    void check_fast_listeners_internal() override { ++fast_hook_runs; }
};

// Calls its callable without arguments, as the condition listeners do.
class CallingListener : public BaseListener {
  public:
    CallingListener(BaseController* ctrl, const py::object& callback)
        : BaseListener(ctrl, callback, 0, true) {}
    void check() override { _callback->call(); }
};

// The controller that core_hooks.add / core_hooks.delete act on.
void set_current_controller(TestController* controller);

// The namespace of __main__, after running the given source in it.
py::object run(const std::string& source);

// The pending Python error's type name, cleared.
std::string take_python_error();

}  // namespace app_test
