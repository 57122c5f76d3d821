// What makes a module of this project one for the whole process: it belongs to the interpreter that first imports
// it (another one is refused), it is built once and importing it again gives the same module, and once the runtime
// that imported it is finalized it cannot be imported again (its module, classes and what it fetched went with that
// runtime). Each module is a shared object of its own, so each has its own copy of this state.
#pragma once

#include <Python.h>

#include "boundary/failure.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace kavno::ownership {

inline std::atomic<std::int64_t> owner{-1};  // the interpreter that first claimed the module, -1 before any did
inline PyObject* stored = nullptr;           // the module once built: never cleared, never released
inline std::atomic<bool> finalized{false};   // set when the runtime that built it is finalized

// Whether the calling interpreter may have the module `name`: nothing when it may, the ImportError when not.
inline PyResult<Done> claim(const std::string& name) {
    if (finalized.load()) {
        return Unexpected(Failure::of(PyExc_ImportError, name + ": the interpreter that imported " + name +
                                                             " was finalized; " + name +
                                                             " cannot be imported again in this process "
                                                             "(re-initialisation is not supported)"));
    }
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return Unexpected(Failure::fetch());
    std::int64_t expected = -1;
    if (!owner.compare_exchange_strong(expected, current) && expected != current) {
        return Unexpected(Failure::of(PyExc_ImportError, name + ": modules do not yet support subinterpreters, see "
                                                                "https://docs.python.org/3/c-api/init.html"
                                                                "#sub-interpreter-support"));
    }
    return Done{};
}

// Keeps `module` for the rest of the process. (Should every place of Py_AtExit be taken, a later runtime's import
// goes unrefused.)
inline void keep(PyObject* module) {
    stored = module;
    (void)Py_AtExit([] { finalized.store(true); });
}

}  // namespace kavno::ownership
