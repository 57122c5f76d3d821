// What every Arrow export made here shares: schemas and arrays that own what they point at through their private
// data (so that a consumer may release a child on its own, as the C data interface allows, and release callbacks may
// come from any thread, with or without the GIL), streams over a source that makes their batches, and the capsules
// of the PyCapsule interface that carry them.
#include "arrow/export.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace kavno::arrow {

void release_schema(ArrowSchema* schema) {
    if (schema->release == nullptr) return;
    auto* data = static_cast<SchemaData*>(schema->private_data);
    for (ArrowSchema* child : data->children) {
        if (child->release != nullptr) child->release(child);
    }
    if (data->dictionary && data->dictionary->release != nullptr) data->dictionary->release(data->dictionary.get());
    delete data;
    schema->release = nullptr;
}

SchemaData* fill_schema(ArrowSchema& out, std::string format, std::string name, std::string metadata,
                        std::size_t children) {
    auto* data = new SchemaData{std::move(format), std::move(name), std::move(metadata), {}, {}, {}};
    data->children_storage.resize(children);
    for (ArrowSchema& child : data->children_storage) data->children.push_back(&child);
    out = ArrowSchema{};
    out.format = data->format.c_str();
    out.name = data->name.c_str();
    out.metadata = data->metadata.empty() ? nullptr : data->metadata.data();
    out.flags = 0;
    out.n_children = static_cast<std::int64_t>(children);
    out.children = children ? data->children.data() : nullptr;
    out.release = release_schema;
    out.private_data = data;
    return data;
}

// A buffer of `bytes`, zeroed or not. A large zeroed one comes from calloc, which maps fresh pages that cost
// nothing until read: an exported column of zeros that no one reads costs no time.
Memory allocate(std::size_t bytes, bool zeroed) {
    void* memory = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return Memory(static_cast<std::byte*>(memory));
}

// What an export holds is freed with the GIL: the table's last owner releases the source's Arrow arrays and buffer
// views. A consumer may release it on any thread, and even after the interpreter has finalized (a C library that
// keeps an array until its own exit): then nothing of Python can run, and what the export holds is left unfreed.
template <class Held>
void delete_with_the_gil(Held* held) {
    if (!Py_IsInitialized()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    delete held;
    PyGILState_Release(state);
}

void release_array(ArrowArray* array) {
    if (array->release == nullptr) return;
    auto* data = static_cast<ArrayData*>(array->private_data);
    for (ArrowArray* child : data->children) {
        if (child->release != nullptr) child->release(child);
    }
    if (data->dictionary && data->dictionary->release != nullptr) data->dictionary->release(data->dictionary.get());
    delete_with_the_gil(data);
    array->release = nullptr;
}

ArrayData* fill_array(ArrowArray& out, std::int64_t length, std::size_t buffers, std::size_t children) {
    auto* data = new ArrayData{};
    data->buffers.assign(buffers, nullptr);
    data->children_storage.resize(children);
    for (ArrowArray& child : data->children_storage) data->children.push_back(&child);
    out = ArrowArray{};
    out.length = length;
    out.null_count = 0;
    out.n_buffers = static_cast<std::int64_t>(buffers);
    out.buffers = data->buffers.data();
    out.n_children = static_cast<std::int64_t>(children);
    out.children = children ? data->children.data() : nullptr;
    out.release = release_array;
    out.private_data = data;
    return data;
}

namespace {

template <class Body>
int reporting(StreamSource& source, Body&& body) {
    try {
        body();
        return 0;
    } catch (const std::bad_alloc&) {
        source.error = "out of memory";
        return ENOMEM;
    }
}

StreamSource& source_of(ArrowArrayStream* stream) { return *static_cast<StreamSource*>(stream->private_data); }

int stream_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    return reporting(source_of(stream), [&] { source_of(stream).schema(*out); });
}

int stream_next(ArrowArrayStream* stream, ArrowArray* out) {
    return reporting(source_of(stream), [&] { source_of(stream).next(*out); });
}

const char* stream_error(ArrowArrayStream* stream) {
    const std::string& error = source_of(stream).error;
    return error.empty() ? nullptr : error.c_str();
}

void release_stream(ArrowArrayStream* stream) {
    if (stream->release == nullptr) return;
    delete_with_the_gil(&source_of(stream));
    stream->release = nullptr;
}

// Capsule destructors: what the consumer never took is released with the capsule.
template <class Exported>
void delete_capsule(PyObject* capsule) {
    const char* name = std::is_same_v<Exported, ArrowSchema> ? schema_capsule_name : stream_capsule_name;
    auto* exported = static_cast<Exported*>(PyCapsule_GetPointer(capsule, name));
    if (exported == nullptr) {
        PyErr_Clear();
        return;
    }
    if (exported->release != nullptr) exported->release(exported);
    delete exported;
}

}  // namespace

PyObject* schema_capsule(void (*fill)(ArrowSchema&, const void*), const void* source) {
    auto* schema = new (std::nothrow) ArrowSchema{};
    if (schema == nullptr) return PyErr_NoMemory();
    try {
        fill(*schema, source);
    } catch (const std::bad_alloc&) {
        delete schema;
        return PyErr_NoMemory();
    }
    PyObject* capsule = PyCapsule_New(schema, schema_capsule_name, delete_capsule<ArrowSchema>);
    if (capsule == nullptr) {
        release_schema(schema);
        delete schema;
    }
    return capsule;
}

PyObject* stream_capsule(StreamSource* data) {
    auto* stream = new (std::nothrow) ArrowArrayStream{};
    if (stream == nullptr) {
        delete data;  // the caller holds the GIL
        return PyErr_NoMemory();
    }
    *stream = ArrowArrayStream{stream_schema, stream_next, stream_error, release_stream, data};
    PyObject* capsule = PyCapsule_New(stream, stream_capsule_name, delete_capsule<ArrowArrayStream>);
    if (capsule == nullptr) {
        release_stream(stream);
        delete stream;
    }
    return capsule;
}

bool takes_requested_schema(Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + keywords <= 1 &&
        (keywords == 0 || PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "requested_schema") == 0)) {
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "__arrow_c_stream__() takes at most one argument, requested_schema");
    return false;
}

}  // namespace kavno::arrow
