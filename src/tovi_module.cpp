// The Python module tovi. Its initialisation is one table: each row brings one
// name (or group of names) into being, in this order, so that every exception
// type exists before any operation that can raise it is bound.
#include <boost/python.hpp>

#include "exceptions/exception_translation.hpp"
#include "logger/logger.hpp"
#include "tovi_constants.hpp"

namespace {

const char* const kDoc = "returnsame's docstring";

}  // namespace

BOOST_PYTHON_MODULE(tovi) {
    using namespace boost::python;

    // 1: a no-op when the interpreter already runs, as it does for an import.
    Py_Initialize();

    // 2
    scope().attr("__version__") = TOVI_VERSION;

    // 3
    def("_init_logger", &ToviLogging::init);

    // 4
    def("_log", &ToviLogging::log,
        (arg("severity"), arg("channel"), arg("msg"), arg("plain_cout") = false), kDoc);

    // 5: ToviException and its 43 members, each with its translator.
    register_exception_types();
}
