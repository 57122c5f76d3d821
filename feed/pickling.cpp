// Pickling a CandleSeries as its columns, and unpickling it with every bar checked again.
#include "pickling.hpp"

#include "columns.hpp"
#include "series.hpp"
#include "boundary/ref.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace feed {

namespace {

// The columns of a series as contiguous bytes: the times in microseconds, the numbers as float64, trades as int64.
PyObject* column_bytes(const SeriesObject& series, BarField field) {
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(series.length * 8)));
    if (!bytes) return nullptr;
    auto* into = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get()));
    const std::int64_t close_after = interval_milliseconds(series.interval) - 1;
    constexpr std::int64_t microseconds = 1'000'000;
    // A falling series (a reversed view) is written rising, as its bars' rules read them, and reversed again on
    // the way back.
    const bool falling = series.step < 0;
    if (!series.rows && (series.step == 1 || series.step == -1)) {
        // Rows that lie together in the table: chunk by chunk, each column at once.
        std::int64_t row = falling ? series.start - (series.length - 1) : series.start;
        for (std::int64_t written = 0; written < series.length;) {
            std::int64_t within = 0;
            const Chunk& chunk = series.table->locate(row, within);
            const std::int64_t count = std::min(chunk.rows - within, series.length - written);
            chunk.write_fields(into + written * 8, field, within, count, close_after, microseconds);
            written += count;
            row += count;
        }
        return bytes.release();
    }
    const Chunk* chunk = nullptr;
    std::int64_t chunk_start = 0;
    for (std::int64_t item = 0; item < series.length; ++item) {
        const std::int64_t of = falling ? series.length - 1 - item : item;
        const std::int64_t row = table_row(series, series.start + of * series.step);
        if (chunk == nullptr || row < chunk_start || row >= chunk_start + chunk->rows) {
            std::int64_t within = 0;
            chunk = &series.table->locate(row, within);
            chunk_start = row - within;
        }
        chunk->write_field(into + item * 8, field, row - chunk_start, close_after, microseconds);
    }
    return bytes.release();
}

}  // namespace

PyObject* series_reduce_ex(PyObject* self, PyObject* protocol_object) {
    const SeriesObject& series = *as_series(self);
    const long protocol = PyLong_AsLong(protocol_object);
    if (protocol == -1 && PyErr_Occurred()) return nullptr;
    Ref module = Ref::steal(Py_XNewRef(PyType_GetModule(Py_TYPE(self))));
    Ref rebuild = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_series")) : Ref();
    Ref pickle = rebuild && protocol >= 5 ? Ref::steal(PyImport_ImportModule("pickle")) : Ref();
    Ref pickle_buffer = pickle ? Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleBuffer")) : Ref();
    if (!rebuild || (protocol >= 5 && !pickle_buffer)) return nullptr;
    Ref columns = Ref::steal(PyDict_New());
    if (!columns) return nullptr;
    for (std::size_t f = 0; f < kavno::bars::field_count; ++f) {
        Ref bytes = Ref::steal(column_bytes(series, static_cast<BarField>(f)));
        // Protocol 5 hands each column to the pickler as a buffer it may send out of band, not copied again.
        Ref value = bytes && pickle_buffer ? Ref::steal(PyObject_CallOneArg(pickle_buffer.get(), bytes.get())) : std::move(bytes);
        if (!value || PyDict_SetItemString(columns.get(), kavno::bars::field_names[f], value.get()) < 0) return nullptr;
    }
    Ref code = Ref::steal(PyUnicode_FromStringAndSize(series.code.data(), static_cast<Py_ssize_t>(series.code.size())));
    if (!code) return nullptr;
    return Py_BuildValue("(O(OOiiOO))", rebuild.get(), columns.get(), code.get(), static_cast<int>(series.interval),
                         static_cast<int>(series.kind), series.step < 0 ? Py_True : Py_False,
                         series.high_low_checked ? Py_True : Py_False);
}

// _series(columns, code, interval, kind, reversed, high_low_checked): a series from what __reduce_ex__ gave, every
// bar checked again by the rules the series was made under; a pickle is data from outside.
PyObject* rebuild_series(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6 || !PyDict_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "_series() takes the columns, code, interval, kind, direction and high-low "
                                         "rule of a pickled series");
        return nullptr;
    }
    const int reversed = PyObject_IsTrue(args[4]);
    const int high_low_checked = PyObject_IsTrue(args[5]);
    if (reversed < 0 || high_low_checked < 0) return nullptr;
    Ref mapping = Ref::steal(PyDict_New());
    if (!mapping) return nullptr;
    Py_ssize_t rows = -1;
    for (std::size_t f = 0; f < kavno::bars::field_count; ++f) {
        const char* name = kavno::bars::field_names[f];
        Ref key = Ref::steal(PyUnicode_FromString(name));
        PyObject* given = key ? PyDict_GetItemWithError(args[0], key.get()) : nullptr;  // borrowed
        if (given == nullptr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "_series(): no column '%s'", name);
            return nullptr;
        }
        Ref view = Ref::steal(PyMemoryView_FromObject(given));
        if (!view) return nullptr;
        // Each column is whole 8-byte values, as many as the first column's: a column that is not names itself.
        const Py_ssize_t bytes = PyMemoryView_GET_BUFFER(view.get())->len;
        if (bytes % 8 != 0 || (rows >= 0 && bytes / 8 != rows)) {
            PyErr_Format(PyExc_ValueError, "_series(): column '%s' is %zd bytes, not %s", name, bytes,
                         rows < 0 ? "whole 8-byte values" : (std::to_string(rows) + " 8-byte values").c_str());
            return nullptr;
        }
        rows = bytes / 8;
        const char* format = f <= 1 || f == 8 ? "q" : "d";
        Ref cast = Ref::steal(PyObject_CallMethod(view.get(), "cast", "s", format));
        if (!cast || PyDict_SetItem(mapping.get(), key.get(), cast.get()) < 0) return nullptr;
    }
    std::string_view code;
    kavno::CandleInterval interval{};
    kavno::TradeKind kind{};
    if (!as_text({"Candle", "code"}, args[1], code) || !as_enum({"Candle", "interval"}, args[2], interval) ||
        !as_enum({"Candle", "kind"}, args[3], kind)) {
        return nullptr;
    }
    Request request;
    request.integer_unit = Unit::Microseconds;
    request.close_after_ms = interval_milliseconds(interval) - 1;
    request.check_high_low = high_low_checked == 1;
    std::shared_ptr<Table> table = read_table(mapping.get(), request, nullptr);
    if (table == nullptr) return nullptr;
    if (Outcome problem = check_rows(*table, request)) return raise(*problem), nullptr;
    Ref rising = Ref::steal(new_series(std::move(table), nullptr, code, kind, interval, request.check_high_low));
    if (!rising || reversed == 0 || as_series(rising.get())->length < 2) return rising.release();
    const SeriesObject& series = *as_series(rising.get());
    return make_view(series, series.length - 1, series.length, -1);
}

}  // namespace feed
