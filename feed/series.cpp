// CandleSeries: an immutable sequence of candles over columns, and its iterator. It holds the columns and nothing
// per bar; every access makes a new Candle through kavno's producer API, as every kavno attribute read makes a new
// object. Slices are views over the same columns.
#include "series.hpp"
#include "column.hpp"
#include "resample.hpp"

#include "export.hpp"
#include "pickling.hpp"
#include "boundary/ref.hpp"

#include "boundary/entry.hpp"
#include "boundary/lock.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace feed {

namespace {

PyTypeObject* series_type = nullptr;
PyTypeObject* iterator_type = nullptr;

struct IteratorObject {
    PyObject_HEAD
    SeriesObject* series;  // strong
    std::int64_t next;     // the next item
    // The chunk that held the last row read: consecutive rows mostly lie in it.
    const Chunk* chunk;
    std::int64_t chunk_start;
};

// Sets the code a series' records carry; it is checked here, once (a code that fails is refused by each record).
void set_code(SeriesObject& series, std::string_view code) {
    new (&series.code) std::string(code);
    series.code_text = kavno::checked_text(series.code).value_or(kavno::TextView(series.code));
}

// A time of a row as the record takes it: milliseconds as they are (most data counts them), any other unit as the
// UTC date-time it is. Every row was checked to lie in the years a record holds.
kavno::Instant instant_at(const Column& column, std::int64_t row, std::int64_t plus_milliseconds = 0) {
    if (column.unit == Unit::Milliseconds) return kavno::Milliseconds{column.integer(row) + plus_milliseconds};
    return instant_of(column.time(row).plus_milliseconds(plus_milliseconds));
}

}  // namespace

PyObject* candle_of(const SeriesObject& series, const Chunk& chunk, std::int64_t row) {
    const Column& closed = chunk[BarField::CloseTime];
    return kavno::make_candle({
        .kind = series.kind,
        .code = series.code_text,
        .interval = series.interval,
        .open_time = instant_at(chunk[BarField::OpenTime], row),
        .close_time = closed.present ? instant_at(closed, row)
                                     : instant_at(chunk[BarField::OpenTime], row,
                                                  interval_milliseconds(series.interval) - 1),
        .open = chunk[BarField::Open].number(row),
        .high = chunk[BarField::High].number(row),
        .low = chunk[BarField::Low].number(row),
        .close = chunk[BarField::Close].number(row),
        .volume = chunk[BarField::Volume].number(row),
        .amount = chunk[BarField::Amount].present ? chunk[BarField::Amount].number(row) : 0.0,
        .trades = chunk[BarField::Trades].present ? chunk[BarField::Trades].integer(row) : 0,
    });
}

bool is_series(PyObject* object) { return Py_IS_TYPE(object, series_type); }

namespace {

PyObject* item_at(const SeriesObject& series, std::int64_t index) {
    std::int64_t within = 0;
    const Chunk& chunk = series.table->locate(table_row(series, series.start + index * series.step), within);
    return candle_of(series, chunk, within);
}

}  // namespace

PyObject* make_view(const SeriesObject& of, std::int64_t start, std::int64_t length, std::int64_t step) {
    auto* view = reinterpret_cast<SeriesObject*>(series_type->tp_alloc(series_type, 0));
    if (view == nullptr) return nullptr;
    new (&view->table) std::shared_ptr<const Table>(of.table);
    new (&view->rows) std::shared_ptr<const std::vector<std::int64_t>>(of.rows);
    set_code(*view, of.code);
    view->kind = of.kind;
    view->interval = of.interval;
    view->start = start;
    view->length = length;
    view->step = step;
    view->high_low_checked = of.high_low_checked;
    return reinterpret_cast<PyObject*>(view);
}

namespace {

void series_dealloc(PyObject* self) {
    SeriesObject* series = as_series(self);
    series->table.~shared_ptr();  // the last view of a table releases its Arrow arrays and buffers, once
    series->rows.~shared_ptr();
    series->code.~basic_string();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

Py_ssize_t series_length(PyObject* self) { return static_cast<Py_ssize_t>(as_series(self)->length); }

// The sequence protocol's item: CPython has already added the length to a negative index (PySequence_GetItem),
// so one still negative is out of range, not counted again from the end.
PyObject* series_item(PyObject* self, Py_ssize_t index) {
    const SeriesObject& series = *as_series(self);
    if (index < 0 || index >= series.length) {
        PyErr_SetString(PyExc_IndexError, "CandleSeries index out of range");
        return nullptr;
    }
    return item_at(series, index);
}

PyObject* series_subscript(PyObject* self, PyObject* key) {
    const SeriesObject& series = *as_series(self);
    if (PySlice_Check(key)) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        const Py_ssize_t length = PySlice_AdjustIndices(static_cast<Py_ssize_t>(series.length), &start, &stop, step);
        // A view of fewer than two items never steps, and any step would do; one of more steps by less than this
        // series' length, so the product below cannot overflow (a huge step could, s[::2][::sys.maxsize]).
        const std::int64_t view_step = length < 2 ? 1 : series.step * step;
        return make_view(series, series.start + (length == 0 ? 0 : start * series.step), length, view_step);
    }
    const Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (index == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "CandleSeries indices must be integers or slices, not %.200s",
                         Py_TYPE(key)->tp_name);
        }
        return nullptr;
    }
    return series_item(self, index < 0 ? index + static_cast<Py_ssize_t>(series.length) : index);
}

PyObject* series_iter(PyObject* self) {
    auto* iterator = PyObject_New(IteratorObject, iterator_type);
    if (iterator == nullptr) return nullptr;
    iterator->series = reinterpret_cast<SeriesObject*>(Py_NewRef(self));
    iterator->next = 0;
    iterator->chunk = nullptr;
    iterator->chunk_start = 0;
    return reinterpret_cast<PyObject*>(iterator);
}

PyObject* get_code(PyObject* self, void*);

PyObject* series_repr(PyObject* self) {
    const SeriesObject& series = *as_series(self);
    Ref code = Ref::steal(get_code(self, nullptr));
    if (!code) return nullptr;
    return PyUnicode_FromFormat("CandleSeries(code=%R, interval=CandleInterval.%s, kind=TradeKind.%s, %lld candles)",
                                code.get(),
                                kavno::enumerations[static_cast<std::size_t>(kavno::EnumerationId::CandleInterval)]
                                    .members[static_cast<std::size_t>(series.interval)],
                                kavno::enumerations[static_cast<std::size_t>(kavno::EnumerationId::TradeKind)]
                                    .members[static_cast<std::size_t>(series.kind)],
                                static_cast<long long>(series.length));
}

// Sequence's count() and index(): candles compare by identity and every access makes a new one, so nothing
// taken from elsewhere is ever found.
PyObject* series_count(PyObject*, PyObject*) { return PyLong_FromLong(0); }

PyObject* series_index(PyObject*, PyObject* const*, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "index expected 1 to 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyErr_SetString(PyExc_ValueError, "CandleSeries.index(x): x not in series");
    return nullptr;
}

PyObject* get_code(PyObject* self, void*) {
    const SeriesObject& series = *as_series(self);
    return PyUnicode_FromStringAndSize(series.code.data(), static_cast<Py_ssize_t>(series.code.size()));
}

PyObject* enumeration_member(kavno::EnumerationId which, std::uint8_t value) {
    const auto& enumeration = kavno::enumerations[static_cast<std::size_t>(which)];
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(enumeration_class(which)), enumeration.members[value]);
}

PyObject* get_interval(PyObject* self, void*) {
    return enumeration_member(kavno::EnumerationId::CandleInterval, static_cast<std::uint8_t>(as_series(self)->interval));
}

PyObject* get_kind(PyObject* self, void*) {
    return enumeration_member(kavno::EnumerationId::TradeKind, static_cast<std::uint8_t>(as_series(self)->kind));
}

void iterator_dealloc(PyObject* self) {
    auto* iterator = reinterpret_cast<IteratorObject*>(self);
    Py_DECREF(reinterpret_cast<PyObject*>(iterator->series));
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* iterator_next(PyObject* self) {
    auto* iterator = reinterpret_cast<IteratorObject*>(self);
    const SeriesObject& series = *iterator->series;
    const Chunk* chunk = nullptr;
    std::int64_t within = 0;
    // Threads that share one iterator each take a row of their own.
    Py_BEGIN_CRITICAL_SECTION(self);
    if (iterator->next < series.length) {
        const std::int64_t row = table_row(series, series.start + iterator->next * series.step);
        ++iterator->next;
        chunk = iterator->chunk;
        if (chunk == nullptr || row < iterator->chunk_start || row >= iterator->chunk_start + chunk->rows) {
            chunk = &series.table->locate(row, within);
            iterator->chunk = chunk;
            iterator->chunk_start = row - within;
        }
        within = row - iterator->chunk_start;
    }
    Py_END_CRITICAL_SECTION();
    if (chunk == nullptr) return nullptr;  // exhausted, no exception: StopIteration
    return candle_of(series, *chunk, within);
}

PyObject* iterator_length_hint(PyObject* self, PyObject*) {
    auto* iterator = reinterpret_cast<IteratorObject*>(self);
    return PyLong_FromLongLong(iterator->series->length - iterator->next);
}

Timepoint open_time_of(const SeriesObject& series, std::int64_t item) {
    std::int64_t within = 0;
    const Chunk& chunk = series.table->locate(table_row(series, series.start + item * series.step), within);
    return chunk[BarField::OpenTime].time(within);
}

// The first item whose open time is at or after `bound` (items rise in time for a positive step, fall for a
// negative one: the first item at or before it then).
std::int64_t first_from(const SeriesObject& series, Timepoint bound, bool rising) {
    std::int64_t low = 0, high = series.length;
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        const Timepoint time = open_time_of(series, middle);
        if (rising ? time < bound : time >= bound) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// between(start, end): the view of the candles whose open times lie in [start, end), found by binary search.
PyObject* series_between(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const SeriesObject& series = *as_series(self);
    PyObject* given[2] = {nullptr, nullptr};
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "between() takes 2 arguments (start, end) but %zd were given", nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        const int index = PyUnicode_CompareWithASCIIString(name, "start") == 0 ? 0
                          : PyUnicode_CompareWithASCIIString(name, "end") == 0 ? 1
                                                                                : -1;
        if (index < 0 || given[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "between() got an unexpected or repeated argument '%U'", name);
            return nullptr;
        }
        given[index] = args[nargs + k];
    }
    if (given[0] == nullptr || given[1] == nullptr) {
        PyErr_SetString(PyExc_TypeError, "between() takes 2 arguments: start and end");
        return nullptr;
    }
    Timepoint start, end;
    if (!as_timepoint({"between", "start"}, given[0], start) || !as_timepoint({"between", "end"}, given[1], end)) {
        return nullptr;
    }
    // Rising items: from the first at or after start to the first at or after end. Falling ones (a reversed
    // view): from the first before end to the first before start.
    const bool rising = series.step > 0;
    const std::int64_t first = rising ? first_from(series, start, true) : first_from(series, end, false);
    const std::int64_t last = rising ? first_from(series, end, true) : first_from(series, start, false);
    const std::int64_t length = std::max<std::int64_t>(last - first, 0);
    return make_view(series, series.start + (length == 0 ? 0 : first * series.step), length,
                     length < 2 ? 1 : series.step);
}

SeriesRows rows_of(const SeriesObject& series) {
    return SeriesRows{series.table, series.rows,  series.code,   series.interval,
                      series.kind,  series.start, series.length, series.step};
}

PyObject* series_arrow_schema(PyObject* self, PyObject*) { return export_schema(rows_of(*as_series(self))); }

PyObject* series_arrow_stream(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!takes_requested_schema(nargs, kwnames)) return nullptr;
    return export_stream(rows_of(*as_series(self)));
}



// NumPy (and pandas' DataFrame through it) would otherwise make an array of Candle objects, one per bar, silently.
PyObject* series_array(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyErr_SetString(PyExc_TypeError,
                    "a CandleSeries does not become a NumPy array of Candle objects: series.column(name) gives one "
                    "column, pyarrow.table(series) all of them (pandas: pyarrow.table(series).to_pandas(); polars: "
                    "polars.DataFrame(series))");
    return nullptr;
}

// A series is immutable: its copies are itself.
PyObject* series_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef series_methods[] = {
    {"__reduce_ex__", kavno::method_entry<series_reduce_ex>(), METH_O,
     "Pickles the series as its columns (open and close times in microseconds, the rest as they read), each one "
     "buffer, out of band with protocol 5; unpickled, its bars are checked again."},
    {"__copy__", kavno::method_entry<series_copy>(), METH_NOARGS, "The series itself: it is immutable."},
    {"__deepcopy__", kavno::method_entry<series_copy>(), METH_O, "The series itself: it is immutable."},
    {"between", kavno::method_entry<series_between>(),
     METH_FASTCALL | METH_KEYWORDS,
     "between(start, end) -> CandleSeries: the candles whose open times lie in [start, end) (aware UTC datetimes or "
     "milliseconds since the epoch), a view found by binary search; nothing is copied."},
    {"__arrow_c_schema__", kavno::method_entry<series_arrow_schema>(), METH_NOARGS,
     "__arrow_c_schema__() -> PyCapsule: the Arrow schema of the series' columns."},
    {"__arrow_c_stream__", kavno::method_entry<series_arrow_stream>(),
     METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__(requested_schema=None) -> PyCapsule: the series' rows as an Arrow stream: open_time and "
     "close_time (UTC timestamps in milliseconds), open, high, low, close, volume, amount (float64), trades (int64), "
     "with kavno.code, kavno.interval and kavno.kind in the schema's metadata. Columns already in that layout are "
     "handed out without a copy."},
    {"__array__", kavno::method_entry<series_array>(), METH_FASTCALL | METH_KEYWORDS,
     "Raises TypeError: a series is columns, not an array of Candle objects; pyarrow.table(series) gives them."},
    {"resample", kavno::method_entry<series_resample>(), METH_FASTCALL | METH_KEYWORDS,
     "resample(interval, *, partial=False) -> CandleSeries: bars of a coarser interval, in buckets aligned to its "
     "multiples since the epoch in UTC (days at 00:00 UTC): the open of the first bar, the highest high, the lowest "
     "low, the close of the last, volume, amount and trades summed, the close time the bucket's end less 1 ms. A "
     "bucket without bars gives none; the last bucket, when the series ends before it does, is left out unless "
     "partial=True."},
    {"column", kavno::method_entry<series_column>(), METH_O,
     "column(name) -> numpy.ndarray: one column as a read-only NumPy array (open, high, low, close, volume and amount "
     "float64, trades int64, open_time and close_time datetime64[ms]), sharing the series' memory wherever it lies "
     "in that layout (a slice is a view, a reversed view a negative stride) and a copy otherwise; the array keeps "
     "that memory alive."},
    {"count", kavno::method_entry<series_count>(), METH_O, "count(value) -> int: how often value occurs; a candle from elsewhere never does."},
    {"index", kavno::method_entry<series_index>(), METH_FASTCALL,
     "index(value, start=0, stop=...) -> int: raises ValueError: a candle from elsewhere is never in a series."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef series_getset[] = {
    {"code", kavno::getter_entry<get_code>(), nullptr, "The trading code of every candle.", nullptr},
    {"interval", kavno::getter_entry<get_interval>(), nullptr, "The CandleInterval of every candle.", nullptr},
    {"kind", kavno::getter_entry<get_kind>(), nullptr, "The TradeKind of every candle.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef iterator_methods[] = {
    {"__length_hint__", kavno::method_entry<iterator_length_hint>(), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot series_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "An immutable sequence of Candle records read from columns (made by kavno_feed.candles()).\n\n"
                    "len(), indexing (negative indices too), slicing (a view over the same columns, nothing "
                    "copied) and iteration. Every access makes a new Candle; the series holds only the columns.")},
    {Py_tp_dealloc, kavno::slot_entry<series_dealloc>()},
    {Py_tp_repr, kavno::slot_entry<series_repr>()},
    {Py_tp_iter, kavno::slot_entry<series_iter>()},
    {Py_sq_length, kavno::slot_entry<series_length>()},
    {Py_sq_item, kavno::slot_entry<series_item>()},
    {Py_mp_length, kavno::slot_entry<series_length>()},
    {Py_mp_subscript, kavno::slot_entry<series_subscript>()},
    {Py_tp_methods, series_methods},
    {Py_tp_getset, series_getset},
    {0, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, kavno::slot_entry<iterator_dealloc>()},
    {Py_tp_iter, kavno::slot_entry<PyObject_SelfIter>()},
    {Py_tp_iternext, kavno::slot_entry<iterator_next>()},
    {Py_tp_methods, iterator_methods},
    {0, nullptr},
};

PyType_Spec series_spec = {"kavno_feed.CandleSeries", sizeof(SeriesObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_SEQUENCE | Py_TPFLAGS_IMMUTABLETYPE |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           series_slots};
PyType_Spec iterator_spec = {"kavno_feed.CandleSeriesIterator", sizeof(IteratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             iterator_slots};


}  // namespace

bool add_series_types(PyObject* module) {
    // Each step only after the one before succeeded: a call made with an exception pending could lose it.
    series_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &series_spec, nullptr));
    if (series_type == nullptr) return false;
    iterator_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &iterator_spec, nullptr));
    if (iterator_type == nullptr) return false;
    // Not registered as a collections.abc.Sequence: DataFrame constructors read a Sequence as rows of objects
    // before they ask for Arrow, and a frame of Candle objects is never what was meant.
    return PyModule_AddObjectRef(module, "CandleSeries", reinterpret_cast<PyObject*>(series_type)) == 0;
}

PyObject* new_series(std::shared_ptr<const Table> table, std::shared_ptr<const std::vector<std::int64_t>> rows,
                     std::string_view code, kavno::TradeKind kind, kavno::CandleInterval interval,
                     bool high_low_checked) {
    auto* series = reinterpret_cast<SeriesObject*>(series_type->tp_alloc(series_type, 0));
    if (series == nullptr) return nullptr;
    new (&series->table) std::shared_ptr<const Table>(std::move(table));
    new (&series->rows) std::shared_ptr<const std::vector<std::int64_t>>(std::move(rows));
    set_code(*series, code);
    series->kind = kind;
    series->interval = interval;
    series->start = 0;
    series->length = series->rows ? static_cast<std::int64_t>(series->rows->size()) : series->table->rows;
    series->step = 1;
    series->high_low_checked = high_low_checked;
    return reinterpret_cast<PyObject*>(series);
}

}  // namespace feed
