// merge(): the bars of several series as one stream in time.
#pragma once

#include <Python.h>

namespace feed {

// merge(*series, groups=False): an iterator over the bars of every series in order of close time.
PyObject* merge(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Creates the iterator's type; once, at import.
bool add_merge_type(PyObject* module);

}  // namespace feed
