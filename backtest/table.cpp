// A run's result table: its columns made once, when the run ends, and handed out as one Arrow batch as often as a
// consumer asks (each export copies the columns into buffers it owns, so that it outlives the table).
#include "table.hpp"

#include "arrow/export.hpp"
#include "boundary/entry.hpp"
#include "boundary/ref.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace backtest {

using namespace kavno::arrow;

// Int64, Time and Duration all keep their values in `integers`, so the default branch covers all
// three; the row count is the length of the value vector for the kind, and `missing` plays no part
// in it.
std::int64_t Column::rows() const {
    switch (kind) {
        case Kind::Float64: return static_cast<std::int64_t>(floats.size());
        case Kind::Int32: return static_cast<std::int64_t>(small.size());
        case Kind::Text: return static_cast<std::int64_t>(texts.size());
        default: return static_cast<std::int64_t>(integers.size());
    }
}

namespace {

// Set by add_table_type at import; make_table dereferences it without a check, so add_table_type
// must have succeeded first.
PyTypeObject* table_type = nullptr;

// The columns are held through a shared_ptr, so a TableStream can keep its own copy of the pointer
// and stay usable after the Python object is gone.
struct TableObject {
    PyObject_HEAD
    std::shared_ptr<const Columns> columns;  // constructed in place, destroyed in table_dealloc
};

TableObject* as_table(PyObject* object) { return reinterpret_cast<TableObject*>(object); }

// Takes the first column's length as the table's length, which assumes every column has the same
// number of rows; a table with no columns has 0 rows.
std::int64_t rows_of(const Columns& table) { return table.columns.empty() ? 0 : table.columns.front().rows(); }

// These are Arrow C data interface format strings: float64, int64, int32, millisecond timestamp in
// UTC, millisecond duration, and UTF-8 string with 32-bit offsets. "n" (the null type) is reached
// only for a value outside the enum.
const char* format_of(Column::Kind kind) {
    switch (kind) {
        case Column::Kind::Float64: return "g";
        case Column::Kind::Int64: return "l";
        case Column::Kind::Int32: return "i";
        case Column::Kind::Time: return "tsm:UTC";
        case Column::Kind::Duration: return "tDm";
        case Column::Kind::Text: return "u";
    }
    return "n";
}

// Builds a struct schema ("+s") with one child per column, in column order. A child is marked
// nullable only when its column has a non-empty `missing` vector.
void fill_table_schema(ArrowSchema& out, const Columns& table) {
    SchemaData* data = fill_schema(out, "+s", "", "", table.columns.size());
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        const Column& column = table.columns[c];
        fill_schema(data->children_storage[c], format_of(column.kind), column.name, "", 0);
        if (!column.missing.empty()) data->children_storage[c].flags = ARROW_FLAG_NULLABLE;
    }
}

// Allocates at least one byte, so an empty column still gets a buffer to point at. The memcpy is
// skipped for size 0 because `bytes` may be null when the vector is empty.
Memory copy_of(const void* bytes, std::size_t size) {
    Memory memory = allocate(std::max<std::size_t>(size, 1), false);
    if (size != 0) std::memcpy(memory.get(), bytes, size);
    return memory;
}

void fill_column(ArrowArray& out, const Column& column) {
    const std::int64_t rows = column.rows();
    const bool text = column.kind == Column::Kind::Text;
    ArrayData* data = fill_array(out, rows, text ? 3 : 2, 0);
    if (!column.missing.empty()) {
        // The validity bitmap is allocated zeroed, so only present rows need a bit set; a bit of 1
        // means a value. For example, 10 rows take (10+7)/8 = 2 bytes, and row 9 is bit 1 of byte
        // 1. `missing` must have at least `rows` entries.
        Memory validity = allocate(static_cast<std::size_t>(rows + 7) / 8, true);
        std::int64_t nulls = 0;
        for (std::int64_t r = 0; r < rows; ++r) {
            if (column.missing[static_cast<std::size_t>(r)]) {
                ++nulls;
            } else {
                validity.get()[r / 8] |= static_cast<std::byte>(1u << (r % 8));
            }
        }
        out.null_count = nulls;
        data->buffers[0] = validity.get();
        data->owned.push_back(std::move(validity));
    }
    Memory values;
    switch (column.kind) {
        // The sizes are bytes per element: 8 for double and 4 for int32.
        case Column::Kind::Float64: values = copy_of(column.floats.data(), column.floats.size() * 8); break;
        case Column::Kind::Int32: values = copy_of(column.small.data(), column.small.size() * 4); break;
        case Column::Kind::Text: {
            // The offsets have one entry more than there are rows and start at 0. For example,
            // "ab", "", "c" give offsets 0, 2, 2, 3 over the characters "abc". Because the offsets
            // are int32, the total text must fit in that range.
            std::vector<std::int32_t> offsets{0};
            std::string characters;
            for (const std::string& value : column.texts) {
                characters += value;
                offsets.push_back(static_cast<std::int32_t>(characters.size()));
            }
            values = copy_of(offsets.data(), offsets.size() * 4);
            Memory bytes = copy_of(characters.data(), characters.size());
            data->buffers[2] = bytes.get();
            data->owned.push_back(std::move(bytes));
            break;
        }
        default: values = copy_of(column.integers.data(), column.integers.size() * 8); break;
    }
    // Each buffer pointer stays valid for as long as `data->owned` holds its Memory, which ties
    // the buffers' lifetime to the exported array rather than to the table.
    data->buffers[1] = values.get();
    data->owned.push_back(std::move(values));
}

// The whole table as one batch, then the end.
struct TableStream final : StreamSource {
    explicit TableStream(std::shared_ptr<const Columns> table) : table(std::move(table)) {}
    std::shared_ptr<const Columns> table;
    bool given = false;

    void schema(ArrowSchema& out) override { fill_table_schema(out, *table); }

    // The first call yields every row as one struct array. Each later call yields a zeroed
    // ArrowArray, whose null release callback marks the end of the stream in the Arrow C stream
    // interface.
    void next(ArrowArray& out) override {
        if (given) {
            out = ArrowArray{};
            return;
        }
        // The struct array's single buffer is its validity bitmap, which is left unset, so the
        // struct itself has no nulls; each child is one column.
        ArrayData* data = fill_array(out, rows_of(*table), 1, table->columns.size());
        for (std::size_t c = 0; c < table->columns.size(); ++c) fill_column(data->children_storage[c], table->columns[c]);
        given = true;
    }
};

PyObject* table_arrow_stream(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!takes_requested_schema(nargs, kwnames)) return nullptr;
    // Uses nothrow new so that a failed allocation turns into a Python MemoryError instead of a
    // C++ exception crossing into the interpreter.
    auto* data = new (std::nothrow) TableStream(as_table(self)->columns);
    if (data == nullptr) return PyErr_NoMemory();
    return stream_capsule(data);
}

PyObject* table_arrow_schema(PyObject* self, PyObject*) {
    return schema_capsule([](ArrowSchema& out, const void* source) {
        fill_table_schema(out, *static_cast<const Columns*>(source));
    }, as_table(self)->columns.get());
}

PyObject* table_column_names(PyObject* self, void*) {
    const Columns& table = *as_table(self)->columns;
    kavno::Ref names = kavno::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(table.columns.size())));
    if (!names) return nullptr;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        PyObject* name = PyUnicode_FromStringAndSize(table.columns[c].name.data(),
                                                     static_cast<Py_ssize_t>(table.columns[c].name.size()));
        if (name == nullptr) return nullptr;
        // PyTuple_SET_ITEM steals the reference to `name`, so no decref follows it.
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(c), name);
    }
    return names.release();
}

Py_ssize_t table_length(PyObject* self) { return static_cast<Py_ssize_t>(rows_of(*as_table(self)->columns)); }

PyObject* table_repr(PyObject* self) {
    const Columns& table = *as_table(self)->columns;
    std::string names;
    for (const Column& column : table.columns) names += (names.empty() ? "" : ", ") + column.name;
    // For example, a table of 3 rows with columns time and price gives "ResultTable(3 rows: time,
    // price)".
    return PyUnicode_FromFormat("ResultTable(%lld rows: %s)", static_cast<long long>(rows_of(table)), names.c_str());
}

void table_dealloc(PyObject* self) {
    // The shared_ptr was built with placement new in make_table, so it must be destroyed by hand
    // before tp_free releases the raw memory. The type is decref'd last because instances of a
    // heap type hold a reference to their type.
    as_table(self)->columns.~shared_ptr();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef table_methods[] = {
    {"__arrow_c_stream__", kavno::method_entry<table_arrow_stream>(), METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__(requested_schema=None) -> PyCapsule: the table as an Arrow stream."},
    {"__arrow_c_schema__", kavno::method_entry<table_arrow_schema>(), METH_NOARGS,
     "__arrow_c_schema__() -> PyCapsule: the table's Arrow schema."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef table_getset[] = {
    {"column_names", kavno::getter_entry<table_column_names>(), nullptr, "The names of the columns, in order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char*>("A table of a backtest's results as Arrow columns: pa.table(t), pl.DataFrame(t), "
                                  "duckdb.sql(\"SELECT * FROM t\"). len() is its rows.")},
    {Py_tp_dealloc, kavno::slot_entry<table_dealloc>()},
    {Py_tp_repr, kavno::slot_entry<table_repr>()},
    {Py_sq_length, kavno::slot_entry<table_length>()},
    {Py_tp_methods, table_methods},
    {Py_tp_getset, table_getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION stops Python code from creating instances, so make_table is the only
// constructor and `columns` is always initialised.
PyType_Spec table_spec = {"kavno_backtest.ResultTable", sizeof(TableObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          table_slots};

}  // namespace

PyObject* make_table(std::shared_ptr<const Columns> columns) {
    auto* object = reinterpret_cast<TableObject*>(table_type->tp_alloc(table_type, 0));
    if (object == nullptr) return nullptr;
    // tp_alloc returns raw memory, so the shared_ptr has to be constructed in place before the
    // object can be used.
    new (&object->columns) std::shared_ptr<const Columns>(std::move(columns));
    return reinterpret_cast<PyObject*>(object);
}

bool add_table_type(PyObject* module) {
    table_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &table_spec, nullptr));
    if (table_type == nullptr) return false;
    // PyModule_AddObjectRef does not steal the reference, so `table_type` keeps its own reference
    // for make_table.
    return PyModule_AddObjectRef(module, "ResultTable", reinterpret_cast<PyObject*>(table_type)) == 0;
}

}  // namespace backtest
