// Pickling a CandleSeries: its columns out, each one buffer (out of band with protocol 5), and a series rebuilt
// from them with every bar checked again.
#pragma once

#include <Python.h>

namespace feed {

// CandleSeries.__reduce_ex__(protocol).
PyObject* series_reduce_ex(PyObject* self, PyObject* protocol);

// _series(columns, code, interval, kind, reversed): what unpickles a series.
PyObject* rebuild_series(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace feed
