// stream(): the bars of an Arrow stream, read a batch at a time, in bounded memory.
#pragma once

#include "columns.hpp"

#include <Python.h>

#include <string_view>

namespace feed {

// An iterator of Candles over `data`'s Arrow stream: one instrument (`code`), or with `by` one per value of the
// request's key column; every bar checked by the bar rules, across batch boundaries too.
PyObject* new_stream(PyObject* data, const Request& request, std::string_view code, kavno::TradeKind kind,
                     kavno::CandleInterval interval);

// Creates the iterator's type; once, at import.
bool add_stream_type(PyObject* module);

}  // namespace feed
