// SeriesBuilder: bars that arrive one at a time, each checked as it comes, and immutable snapshots of them.
#pragma once

#include <Python.h>

namespace feed {

// Creates SeriesBuilder and adds it to the module; once, at import.
bool add_builder_type(PyObject* module);

}  // namespace feed
