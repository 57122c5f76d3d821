// CandleSeries.resample(): bars of a coarser interval, each made only of bars that have closed by its own close.
#pragma once

#include <Python.h>

namespace feed {

// series.resample(interval, *, partial=False)
PyObject* series_resample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace feed
