// candles() and candles_by(): checked CandleSeries over columnar data or a CSV file of bars.
#pragma once

#include "arguments.hpp"

#include <Python.h>

namespace feed {

// candles(data, /, *, code, interval, kind=None, time_unit=None, columns=None, check_high_low=None): a CandleSeries
// over the columns of `data`.
PyObject* candles(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// candles_by(data, /, *, by, interval, ...): a dict from each value of the column `by` to its CandleSeries.
PyObject* candles_by(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// stream(data, /, *, code=None, by=None, interval, ...): an iterator of Candles over an Arrow stream, a batch at
// a time.
PyObject* stream(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The signatures of candles(), candles_by() and stream(), with what their docstrings say after the signature.
extern const Signed candles_signed, candles_by_signed, stream_signed;

}  // namespace feed
