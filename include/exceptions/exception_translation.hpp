// Python side of the exception classes (needs the interpreter and Boost.Python).
#pragma once

#include <Python.h>

/// Creates the Python type "tovi.<name>" derived from baseTypeObj, sets it as an
/// attribute of the current Boost.Python scope and returns it (a new reference
/// kept for the life of the process). Raises the pending Python error on failure.
PyObject* createExceptionClass(const char* name, PyObject* baseTypeObj);

/// Creates the Python types of all exception classes in the current scope, in
/// their tree of families, and registers one translator per class, so that each
/// class reaches Python as its own type with what() as the message.
void register_exception_types();
