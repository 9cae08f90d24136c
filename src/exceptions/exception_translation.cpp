#include "exceptions/exception_translation.hpp"

#include <boost/python.hpp>

#include <string>

#include "exceptions/tovi_exception.hpp"

namespace {

// The Python type of each class, set once when the module initialises.
template <class E>
PyObject* python_type = nullptr;

template <class E>
void translate(const E& e) {
    PyErr_SetString(python_type<E>, e.what());
}

template <class E>
void add_exception_type(const char* name, PyObject* base) {
    python_type<E> = createExceptionClass(name, base);
    // Registered after the type exists, and after its base's translator: the
    // most recently registered matching translator wins, so each class keeps
    // its own Python type.
    boost::python::register_exception_translator<E>(&translate<E>);
}

}  // namespace

PyObject* createExceptionClass(const char* name, PyObject* baseTypeObj) {
    namespace bp = boost::python;
    const std::string qualified_name = std::string("tovi.") + name;
    PyObject* type = PyErr_NewException(qualified_name.c_str(), baseTypeObj, nullptr);
    if (type == nullptr) bp::throw_error_already_set();
    bp::scope().attr(name) = bp::handle<>(bp::borrowed(type));
    return type;
}

void register_exception_types() {
    add_exception_type<ToviException>("ToviException", PyExc_Exception);
#define TOVI_ADD_EXCEPTION_TYPE(Name, PythonBase) \
    add_exception_type<Name>(#Name, python_type<PythonBase>);
    TOVI_EXCEPTION_CLASSES(TOVI_ADD_EXCEPTION_TYPE)
#undef TOVI_ADD_EXCEPTION_TYPE
}
