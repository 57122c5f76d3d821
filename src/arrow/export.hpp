// The Arrow export that every module's tables share: schemas, arrays and streams that own what they point at, and
// the capsules of the PyCapsule interface that carry them.
#pragma once

#include "arrow/c_data.hpp"

#include <Python.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kavno::arrow {

// The pieces every export is made of. Each structure owns what it points at through its private data.
struct Free {
    void operator()(void* memory) const noexcept { std::free(memory); }
};
using Memory = std::unique_ptr<std::byte, Free>;
Memory allocate(std::size_t bytes, bool zeroed);  // throws std::bad_alloc

struct SchemaData {
    std::string format, name, metadata;
    std::vector<ArrowSchema> children_storage;
    std::vector<ArrowSchema*> children;
    std::unique_ptr<ArrowSchema> dictionary;
};
SchemaData* fill_schema(ArrowSchema& out, std::string format, std::string name, std::string metadata,
                        std::size_t children);
void release_schema(ArrowSchema* schema);

struct ArrayData {
    std::shared_ptr<const void> keep;  // what borrowed buffers point into
    std::vector<Memory> owned;
    std::vector<const void*> buffers;
    std::vector<ArrowArray> children_storage;
    std::vector<ArrowArray*> children;
    std::unique_ptr<ArrowArray> dictionary;
};
ArrayData* fill_array(ArrowArray& out, std::int64_t length, std::size_t buffers, std::size_t children);
void release_array(ArrowArray* array);

// The capsule of a schema that `fill` makes; the capsule releases it if no consumer takes it.
PyObject* schema_capsule(void (*fill)(ArrowSchema&, const void*), const void* source);

// The capsule of a stream over `data` (made with new, owned from here on), whose `schema(ArrowSchema&)` and
// `next(ArrowArray&)` (which ends the stream with a released array) make what the stream gives. A callback that runs
// out of memory fails with ENOMEM and says so; the release, from any thread, takes the GIL to drop the data.
struct StreamSource {
    virtual ~StreamSource() = default;
    virtual void schema(ArrowSchema& out) = 0;
    virtual void next(ArrowArray& out) = 0;
    std::string error;
};
PyObject* stream_capsule(StreamSource* data);

// Whether the arguments of an __arrow_c_stream__ call are at most its one, requested_schema (TypeError if not).
// The schema asked for is not honoured: the interface allows a producer that does not cast.
bool takes_requested_schema(Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kavno::arrow
