// A series' column for NumPy: a small object that exports the column's memory through the buffer protocol (read
// only, strided, keeping the series' table alive) and numpy.asarray of it. A column that lies in one chunk in the
// layout NumPy reads (float64 numbers, int64 trades, times in int64 milliseconds) is shared, a slice as a view, a
// reversed view with a negative stride; any other (an instrument of a split table, rows over several chunks, other
// units and types, a column the data did not have) is copied into memory the object owns. kavno_feed needs NumPy
// only here, and imports it when asked.
#include "column.hpp"

#include "series.hpp"
#include "boundary/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace feed {

namespace {

PyTypeObject* column_type = nullptr;

struct ColumnObject {
    PyObject_HEAD
    // Constructed in place after the object is allocated, destroyed in column_dealloc.
    std::shared_ptr<const Table> table;    // the memory a shared column lies in
    std::unique_ptr<std::byte[]> copy;     // or the copy
    const std::byte* first;                // the first item
    Py_ssize_t length;
    Py_ssize_t stride;                     // bytes from one item to the next, negative for a reversed view
    bool integer;                          // int64 ('q'), else float64 ('d')
};

int column_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto& column = *reinterpret_cast<ColumnObject*>(self);
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "a series' column is read-only");
        return -1;
    }
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && column.stride != 8) {
        PyErr_SetString(PyExc_BufferError, "a series' column is strided");
        return -1;
    }
    view->obj = Py_NewRef(self);
    view->buf = const_cast<std::byte*>(column.first);
    view->len = column.length * 8;
    view->readonly = 1;
    view->itemsize = 8;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(column.integer ? "q" : "d") : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) ? &column.length : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &column.stride : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void column_dealloc(PyObject* self) {
    auto& column = *reinterpret_cast<ColumnObject*>(self);
    column.table.~shared_ptr();
    column.copy.~unique_ptr();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot column_slots[] = {
    {Py_tp_doc, const_cast<char*>("The memory of one column of a CandleSeries, read-only, for NumPy.")},
    {Py_tp_dealloc, kavno::slot_entry<column_dealloc>()},
    {Py_bf_getbuffer, reinterpret_cast<void*>(column_getbuffer)},
    {0, nullptr},
};

PyType_Spec column_spec = {"kavno_feed.SeriesColumn", sizeof(ColumnObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           column_slots};

// Whether the field's column is stored as the array shows it: 8-byte numbers, trades as int64, times as int64
// milliseconds.
bool shown_as_stored(const Column& column, BarField field) {
    if (!column.present) return false;
    switch (field) {
        case BarField::OpenTime:
        case BarField::CloseTime: return column.storage == Storage::I64 && column.unit == Unit::Milliseconds;
        case BarField::Trades: return column.storage == Storage::I64;
        default: return column.storage == Storage::F64;
    }
}

// The column's memory for the series, shared when it lies in one chunk as the array shows it, else copied.
bool fill(ColumnObject& out, const SeriesObject& series, BarField field) {
    out.length = static_cast<Py_ssize_t>(series.length);
    out.integer = field == BarField::OpenTime || field == BarField::CloseTime || field == BarField::Trades;
    if (series.length > 0 && !series.rows) {
        const std::int64_t first_row = series.start;
        const std::int64_t last_row = series.start + (series.length - 1) * series.step;
        std::int64_t first_within = 0, last_within = 0;
        const Chunk& chunk = series.table->locate(first_row, first_within);
        const Chunk& last_chunk = series.table->locate(last_row, last_within);
        const Column& column = chunk[field];
        if (&chunk == &last_chunk && shown_as_stored(column, field)) {
            out.table = series.table;
            out.first = column.values + first_within * column.stride;
            out.stride = static_cast<Py_ssize_t>(column.stride * series.step);
            return true;
        }
    }
    out.copy.reset(new (std::nothrow) std::byte[static_cast<std::size_t>(series.length > 0 ? series.length : 1) * 8]);
    if (!out.copy) {
        PyErr_NoMemory();
        return false;
    }
    const std::int64_t close_after = interval_milliseconds(series.interval) - 1;
    for (std::int64_t item = 0; item < series.length; ++item) {
        std::int64_t within = 0;
        const Chunk& chunk = series.table->locate(table_row(series, series.start + item * series.step), within);
        chunk.write_field(out.copy.get() + item * 8, field, within, close_after, 1000);  // times in milliseconds
    }
    out.first = out.copy.get();
    out.stride = 8;
    return true;
}

}  // namespace

PyObject* series_column(PyObject* self, PyObject* name) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (text == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError, "column(): expected a column name (str), not %.200s", Py_TYPE(name)->tp_name);
        }
        return nullptr;
    }
    std::size_t field = 0;
    while (field < kavno::bars::field_count && std::string_view(text, static_cast<std::size_t>(size)) !=
                                                   kavno::bars::field_names[field]) {
        ++field;
    }
    if (field == kavno::bars::field_count) {
        PyErr_Format(PyExc_ValueError,
                     "column(): a series has no column %R; its columns: open_time, close_time, open, high, low, close, "
                     "volume, amount, trades",
                     name);
        return nullptr;
    }
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    auto* column = reinterpret_cast<ColumnObject*>(column_type->tp_alloc(column_type, 0));
    if (column == nullptr) return nullptr;
    new (&column->table) std::shared_ptr<const Table>();
    new (&column->copy) std::unique_ptr<std::byte[]>();
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(column));
    const auto bar_field = static_cast<BarField>(field);
    if (!fill(*column, *as_series(self), bar_field)) return nullptr;
    Ref array = Ref::steal(PyObject_CallMethod(numpy.get(), "asarray", "O", owner.get()));
    if (!array || (bar_field != BarField::OpenTime && bar_field != BarField::CloseTime)) return array.release();
    return PyObject_CallMethod(array.get(), "view", "s", "datetime64[ms]");
}

bool add_column_type(PyObject* module) {
    column_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &column_spec, nullptr));
    return column_type != nullptr;
}

}  // namespace feed
