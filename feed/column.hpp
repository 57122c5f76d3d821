// CandleSeries.column(name): one column of a series as a read-only NumPy array, without a copy where the series'
// storage allows.
#pragma once

#include <Python.h>

namespace feed {

// series.column(name)
PyObject* series_column(PyObject* self, PyObject* name);

// Creates the type whose buffer the arrays read; once, at import.
bool add_column_type(PyObject* module);

}  // namespace feed
