// Test-only entry points into the C++ side of the module tovi. Import tovi
// first: its translators turn the exceptions thrown here into Python errors.
#include <boost/python.hpp>

#include <stdexcept>
#include <string>

#include "exceptions/tovi_exception.hpp"
#include "logger/logger.hpp"

namespace {

// Throws the exception class of that name with the message.
void throw_tovi(const std::string& name, const std::string& message) {
    if (name == "ToviException") throw ToviException(message);
#define TOVI_THROW_IF_NAMED(Name, PythonBase) \
    if (name == #Name) throw Name(message);
    TOVI_EXCEPTION_CLASSES(TOVI_THROW_IF_NAMED)
#undef TOVI_THROW_IF_NAMED
    PyErr_SetString(PyExc_KeyError, name.c_str());
    boost::python::throw_error_already_set();
}

// A standard exception that is none of the ones Boost.Python maps specially.
struct PlainStdException : std::exception {
    const char* what() const noexcept override { return "plain std::exception"; }
};

void throw_std(const std::string& kind, const std::string& message) {
    if (kind == "runtime_error") throw std::runtime_error(message);
    if (kind == "logic_error") throw std::logic_error(message);
    throw PlainStdException();
}

}  // namespace

BOOST_PYTHON_MODULE(tovi_test_hooks) {
    using namespace boost::python;
    def("throw_tovi", &throw_tovi, (arg("name"), arg("message")));
    def("throw_std", &throw_std, (arg("kind"), arg("message")));
    def("add_file_sink", &ToviLogging::add_file_sink, (arg("log_folder")));
}
