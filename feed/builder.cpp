// SeriesBuilder: a live feed's bars appended one at a time, each held to the bar rules and to the bar before it,
// and series() an immutable CandleSeries of every bar appended so far, in constant time. The bars lie in blocks
// that are only ever appended to (each twice the size of the one before, so a history has a few dozen at most):
// a snapshot reads the blocks as they were and its own count of bars, and what is appended after it lies beyond
// that count, where it never looks. One thread may append while others take snapshots, without the GIL too: both
// hold the builder's critical section.
#include "builder.hpp"

#include "series.hpp"
#include "boundary/binding.hpp"
#include "boundary/lock.hpp"
#include "boundary/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace feed {

namespace {

// Set once by add_builder_type to the type PyType_FromModuleAndSpec returns; the module keeps its
// own reference through PyModule_AddObjectRef.
PyTypeObject* builder_type = nullptr;

// One bar as a block holds it: times in microseconds, the rest as a series' columns hold them.
struct Row {
    // A block's columns read every sizeof(Row) bytes, starting at each field's offsetof. A field
    // added or moved here needs no other change to its layout, only a column in grow() if it is to
    // be seen.
    std::int64_t open_time, close_time;
    double open, high, low, close, volume, amount;
    std::int64_t trades;
};

// The first block's row count. Each later block is as large as the capacity so far, so blocks run
// 1024, 1024, 2048, 4096, … and total capacity doubles with each one.
constexpr std::int64_t first_block = 1024;

// No positional parameters. The slot order code, interval, kind, check_high_low is the order
// builder_new reads slot[0] to slot[3] in.
kavno::KeywordSignature builder_signature("SeriesBuilder", {},
                                          {{"code", true}, {"interval", true}, {"kind", false}, {"check_high_low", false}});
// The order here is the slot index read_bar uses: open_time is 0, close is 1, and so on to
// close_time at 8. Only open_time and close are required; an absent one leaves its slot null.
kavno::KeywordSignature append_signature("append", {},
                                         {{"open_time", true}, {"close", true}, {"open", false}, {"high", false},
                                          {"low", false}, {"volume", false}, {"amount", false}, {"trades", false},
                                          {"close_time", false}});

// Owned by one BuilderObject and deleted in builder_dealloc. code, kind, interval and
// check_high_low are written only in builder_new and are then read without the critical section.
// The fields below them change only inside it.
struct State {
    std::string code;
    kavno::TradeKind kind{};
    kavno::CandleInterval interval{};
    bool check_high_low = true;
    std::shared_ptr<const Table> table;  // every block so far, each a chunk of its full size
    std::int64_t count = 0;              // bars appended
    std::int64_t capacity = 0;           // of the blocks
    // The newest block. Rows are written in order and a block is added only when count reaches
    // capacity, so every row not yet written lies here, at last_block[row - last_block_start]. For
    // example, with blocks of 1024 and 1024, last_block_start is 1024 and row 1500 goes to index
    // 476.
    Row* last_block = nullptr;
    std::int64_t last_block_start = 0;
    // Judges each bar against the rules and the bar before it; check_high_low is given to it at
    // construction.
    kavno::bars::Checker checker;

    explicit State(bool high_low) : checker(high_low) {}
};

struct BuilderObject {
    PyObject_HEAD
    State* state;  // owned
};

// Only valid once builder_new has set state: tp_alloc leaves it null until then.
State& state_of(PyObject* self) { return *reinterpret_cast<BuilderObject*>(self)->state; }

// A strided view into a block, with no ownership. The block is kept alive by the table's shared
// list, which every chunk made from it travels with.
Column column_of_rows(const Row* rows, std::size_t offset, Storage storage) {
    Column column;
    column.values = reinterpret_cast<const std::byte*>(rows) + offset;
    column.stride = sizeof(Row);
    column.storage = storage;
    column.unit = Unit::Microseconds;
    column.present = true;
    column.typed_time = true;
    return column;
}

// A new block after the others: a new table of every block, which snapshots made before do not see.
bool grow(State& state) {
    // The first call gets first_block. After that the new block matches the capacity so far: at
    // capacity 2048 the new block holds 2048 rows, and capacity becomes 4096.
    const std::int64_t size = state.capacity == 0 ? first_block : state.capacity;
    // The nothrow form makes a failed allocation a null pointer, turned into MemoryError, instead
    // of a C++ exception crossing into Python.
    std::shared_ptr<std::byte[]> block(new (std::nothrow) std::byte[static_cast<std::size_t>(size) * sizeof(Row)]);
    if (!block) return PyErr_NoMemory(), false;
    auto table = std::make_shared<Table>();
    // A new table, not the old one changed: snapshots hold the old table by shared_ptr and never
    // see the new chunk. Copying shared keeps every earlier block alive for as long as either
    // table lives.
    if (state.table) {
        table->shared = state.table->shared;
        for (const Chunk& chunk : state.table->chunks) table->add(chunk);
    }
    const auto* rows = reinterpret_cast<const Row*>(block.get());
    Chunk chunk;
    // The chunk claims the block's full size, rows not yet written included. A series never reads
    // past the length builder_series gives it.
    chunk.rows = size;
    chunk[BarField::OpenTime] = column_of_rows(rows, offsetof(Row, open_time), Storage::I64);
    chunk[BarField::CloseTime] = column_of_rows(rows, offsetof(Row, close_time), Storage::I64);
    chunk[BarField::Open] = column_of_rows(rows, offsetof(Row, open), Storage::F64);
    chunk[BarField::High] = column_of_rows(rows, offsetof(Row, high), Storage::F64);
    chunk[BarField::Low] = column_of_rows(rows, offsetof(Row, low), Storage::F64);
    chunk[BarField::Close] = column_of_rows(rows, offsetof(Row, close), Storage::F64);
    chunk[BarField::Volume] = column_of_rows(rows, offsetof(Row, volume), Storage::F64);
    chunk[BarField::Amount] = column_of_rows(rows, offsetof(Row, amount), Storage::F64);
    chunk[BarField::Trades] = column_of_rows(rows, offsetof(Row, trades), Storage::I64);
    table->add(chunk);
    // The table, and every series made from it, owns the block. Its rows outlive the builder while
    // any snapshot remains.
    table->shared.push_back(block);
    state.last_block = reinterpret_cast<Row*>(block.get());
    state.last_block_start = state.capacity;
    state.capacity += size;
    // Done last, after the chunk and bookkeeping are in place. A snapshot taken under the critical
    // section sees either the old table or a complete new one.
    state.table = std::move(table);
    return true;
}

// Timepoint floors to whole seconds with a non-negative fraction. For seconds -1 and nanosecond
// 500'000'000 the result is -1'000'000 + 500'000 = -500'000 µs, half a second before the epoch.
// Any sub-microsecond part is dropped.
std::int64_t microseconds_of(Timepoint time) { return time.seconds * 1'000'000 + time.nanosecond / 1000; }

// The bar append() was given: a Candle of the builder's instrument, or make_candle's keywords without code,
// interval and kind, which are the builder's.
bool read_bar(State& state, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, kavno::bars::Bar& bar) {
    // Only a single positional with no keywords takes the Candle path. Every other call, including
    // a positional given with keywords, goes to the keyword binder, which has no positional
    // parameters.
    if (nargs == 1 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
        PyObject* candle = args[0];
        // Matches by record description, so only kavno's own Candle class passes here.
        if (record_spec_of(candle) != &kavno::candle_record) {
            PyErr_Format(PyExc_TypeError, "append(): expected a Candle or make_candle's keywords, not %.200s",
                         Py_TYPE(candle)->tp_name);
            return false;
        }
        std::string_view code;
        kavno::CandleInterval interval{};
        kavno::TradeKind kind{};
        kavno::Instant open_time, close_time;
        // The Refs release every fetched attribute on any return. All twelve are fetched before
        // any is converted, in the order of names.
        Ref fields[12];
        const char* names[] = {"code", "interval", "kind", "open_time", "close_time", "open", "high", "low", "close",
                               "volume", "amount", "trades"};
        for (std::size_t f = 0; f < 12; ++f) {
            fields[f] = Ref::steal(PyObject_GetAttrString(candle, names[f]));
            if (!fields[f]) return false;
        }
        // A Candle's values go through the same conversions as append's keywords. code, interval
        // and kind are kept only to compare with the builder's.
        if (!as_text({"Candle", "code"}, fields[0].get(), code) || !as_enum({"Candle", "interval"}, fields[1].get(), interval) ||
            !as_enum({"Candle", "kind"}, fields[2].get(), kind) || !as_instant({"Candle", "open_time"}, fields[3].get(), open_time) ||
            !as_instant({"Candle", "close_time"}, fields[4].get(), close_time) ||
            !as_double({"Candle", "open"}, fields[5].get(), bar.open) || !as_double({"Candle", "high"}, fields[6].get(), bar.high) ||
            !as_double({"Candle", "low"}, fields[7].get(), bar.low) || !as_double({"Candle", "close"}, fields[8].get(), bar.close) ||
            !as_double({"Candle", "volume"}, fields[9].get(), bar.volume) ||
            !as_double({"Candle", "amount"}, fields[10].get(), bar.amount) ||
            !as_int64({"Candle", "trades"}, fields[11].get(), bar.trades)) {
            return false;
        }
        if (code != state.code || interval != state.interval || kind != state.kind) {
            PyErr_SetString(PyExc_ValueError, "append(): the Candle is of another instrument, interval or kind than "
                                              "the builder's");
            return false;
        }
        bar.open_time = timepoint_of(open_time);
        bar.close_time = timepoint_of(close_time);
        return true;
    }
    // One slot per parameter of append_signature; optional ones left out stay null.
    PyObject* slot[9];
    if (auto done = append_signature.bind(args, nargs, kwnames, slot); !done) return kavno::raise(std::move(done)), false;
    kavno::Instant open_time, close_time;
    if (!as_instant({"Candle", "open_time"}, slot[0], open_time) || !as_double({"Candle", "close"}, slot[1], bar.close) ||
        (slot[2] && !as_double({"Candle", "open"}, slot[2], bar.open)) ||
        (slot[3] && !as_double({"Candle", "high"}, slot[3], bar.high)) ||
        (slot[4] && !as_double({"Candle", "low"}, slot[4], bar.low)) ||
        (slot[5] && !as_double({"Candle", "volume"}, slot[5], bar.volume)) ||
        (slot[6] && !as_double({"Candle", "amount"}, slot[6], bar.amount)) ||
        (slot[7] && !as_int64({"Candle", "trades"}, slot[7], bar.trades)) ||
        (slot[8] && !as_instant({"Candle", "close_time"}, slot[8], close_time))) {
        return false;
    }
    // make_candle's defaults: open the close, high and low bounding them, the close time from the interval.
    if (!slot[2]) bar.open = bar.close;
    // These use open after its own default. With close=10 and no open, open, high and low are all
    // 10. With open=9 and close=10, high is 10 and low is 9.
    if (!slot[3]) bar.high = std::max(bar.open, bar.close);
    if (!slot[4]) bar.low = std::min(bar.open, bar.close);
    bar.open_time = timepoint_of(open_time);
    // Without close_time, the bar closes one millisecond before the next interval opens. For a
    // 60'000 ms interval opening at 12:00:00.000, it closes at 12:00:59.999.
    bar.close_time = slot[8] ? timepoint_of(close_time)
                             : bar.open_time.plus_milliseconds(interval_milliseconds(state.interval) - 1);
    return true;
}

// Conversion runs outside the critical section, since it may call into Python through attribute
// lookups. Only the check and the write hold it, so concurrent appends get consecutive rows.
PyObject* builder_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    State& state = state_of(self);
    kavno::bars::Bar bar;
    if (!read_bar(state, args, nargs, kwnames, bar)) return nullptr;
    // The critical section must be left through Py_END_CRITICAL_SECTION, so errors are recorded
    // here and returned after it. A refused bar leaves count unchanged.
    PyObject* failed = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    const std::int64_t row = state.count;
    // The year range is checked before the checker. If both times are out of range, the message
    // names open_time.
    if (!kavno::bars::within_years(bar.open_time) || !kavno::bars::within_years(bar.close_time)) {
        const bool open = !kavno::bars::within_years(bar.open_time);
        PyErr_Format(PyExc_ValueError, "append(): %s %s is %s", open ? "open_time" : "close_time",
                     kavno::bars::time_text(open ? bar.open_time : bar.close_time).c_str(),
                     std::string(kavno::bars::years_text).c_str());
        failed = PyExc_ValueError;
    } else if (!state.checker.accept(bar)) {
        kavno::bars::Fault fault = state.checker.fault(bar);
        if (fault.field == BarField::OpenTime) {  // a live feed's bars come in time order: no advice on sorting
            // Keeps the checker's text up to its first ';' and replaces the rest. If there is no
            // ';', find gives npos and the whole text is kept.
            fault.problem = fault.problem.substr(0, fault.problem.find(';')) + "; append a feed's bars in time order";
        }
        // row is the index the bar would have had, that is, the count of bars before it.
        std::string problem = "append(): " + kavno::bars::describe(fault, kavno::bars::field_names[static_cast<std::size_t>(fault.field)], row);
        if (fault.field == BarField::High || fault.field == BarField::Low) {
            problem += "; make the builder with check_high_low=False for bars that break this rule";
        }
        PyErr_SetString(PyExc_ValueError, problem.c_str());
        failed = PyExc_ValueError;
    } else if (row < state.capacity || grow(state)) {
        state.last_block[row - state.last_block_start] =
            Row{microseconds_of(bar.open_time), microseconds_of(bar.close_time), bar.open, bar.high, bar.low,
                bar.close, bar.volume, bar.amount, bar.trades};
        // count is raised only after the row is written, inside the section. A snapshot never
        // counts a row it cannot read.
        state.count = row + 1;
    } else {
        failed = PyExc_MemoryError;
    }
    Py_END_CRITICAL_SECTION();
    if (failed != nullptr) return nullptr;
    Py_RETURN_NONE;
}

// The table and count are taken together under the section, so the table always holds blocks for
// every counted row. The series is made outside it.
PyObject* builder_series(PyObject* self, PyObject*) {
    State& state = state_of(self);
    std::shared_ptr<const Table> table;
    std::int64_t count = 0;
    Py_BEGIN_CRITICAL_SECTION(self);
    table = state.table;
    count = state.count;
    Py_END_CRITICAL_SECTION();
    // Before any append there is no table: the snapshot is an empty one with length 0.
    if (!table) table = std::make_shared<Table>();
    // code, kind, interval and check_high_low are read unlocked; only builder_new writes them.
    PyObject* series = new_series(std::move(table), nullptr, state.code, state.kind, state.interval, state.check_high_low);
    if (series != nullptr) as_series(series)->length = count;  // its own count: later bars lie beyond it
    return series;
}

Py_ssize_t builder_length(PyObject* self) {
    std::int64_t count = 0;
    Py_BEGIN_CRITICAL_SECTION(self);
    count = state_of(self).count;
    Py_END_CRITICAL_SECTION();
    return static_cast<Py_ssize_t>(count);
}

// Shows a fresh snapshot's repr, so the text reflects the bars appended up to this call.
PyObject* builder_repr(PyObject* self) {
    Ref series = Ref::steal(builder_series(self, nullptr));
    if (!series) return nullptr;
    Ref shown = Ref::steal(PyObject_Repr(series.get()));
    if (!shown) return nullptr;
    return PyUnicode_FromFormat("SeriesBuilder of %U", shown.get());
}

// tp_new receives a tuple and dict; these are flattened into the vectorcall layout (positionals,
// then keyword values, names in a tuple) so the binder gives the same errors as for functions.
PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The keywords through the vectorcall binder: SeriesBuilder(*, code, interval, kind=TradeKind.Spot,
    // check_high_low=True).
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Ref names = Ref::steal(kwargs ? PyDict_Keys(kwargs) : PyTuple_New(0));
    if (!names) return nullptr;
    Ref keywords = Ref::steal(PySequence_Tuple(names.get()));
    if (!keywords) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(keywords.get());
    // The +1 keeps the array non-empty when there are neither positionals nor keywords.
    std::unique_ptr<PyObject*[]> flat(new (std::nothrow) PyObject*[static_cast<std::size_t>(nargs + count + 1)]);
    if (!flat) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, i);
    // Borrowed values, kept alive by kwargs for the whole call.
    for (Py_ssize_t k = 0; k < count; ++k) flat[nargs + k] = PyDict_GetItem(kwargs, PyTuple_GET_ITEM(keywords.get(), k));
    PyObject* slot[4];
    if (auto done = builder_signature.bind(flat.get(), nargs, count ? keywords.get() : nullptr, slot); !done) {
        return kavno::raise(std::move(done));
    }
    std::string_view code;
    kavno::CandleInterval interval{};
    kavno::TradeKind kind = kavno::TradeKind::Spot;
    // PyObject_IsTrue gives -1 on error, which ends the call. Any other value leaves 0 or 1.
    int high_low = 1;
    if (!as_text({"SeriesBuilder", "code"}, slot[0], code) || !as_enum({"SeriesBuilder", "interval"}, slot[1], interval) ||
        (slot[2] && !as_enum({"SeriesBuilder", "kind"}, slot[2], kind)) ||
        (slot[3] && (high_low = PyObject_IsTrue(slot[3])) < 0)) {
        return nullptr;
    }
    // tp_alloc zeroes the object. If making State throws, state is still null when result drops
    // the object, and builder_dealloc's delete of null does nothing.
    auto* builder = reinterpret_cast<BuilderObject*>(type->tp_alloc(type, 0));
    if (builder == nullptr) return nullptr;
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(builder));
    try {
        builder->state = new State(high_low == 1);
        builder->state->code.assign(code);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    builder->state->kind = kind;
    builder->state->interval = interval;
    builder->state->check_high_low = high_low == 1;
    return result.release();
}

// Deleting State releases the builder's table. Blocks stay alive while any series still holds a
// table that lists them. Instances of a heap type hold a reference to it, released here.
void builder_dealloc(PyObject* self) {
    delete reinterpret_cast<BuilderObject*>(self)->state;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef builder_methods[] = {
    {"append", kavno::method_entry<builder_append>(), METH_FASTCALL | METH_KEYWORDS,
     "append(candle=None, /, *, open_time, close, open=close, high=max(open, close), low=min(open, close), "
     "volume=0.0, amount=0.0, trades=0, close_time=open_time + interval - 1 ms): adds a bar, given as a Candle of "
     "the builder's instrument or by make_candle's keywords, held to the bar rules and to the bar before it; a bar "
     "that breaks one is refused with ValueError and not added."},
    {"series", kavno::method_entry<builder_series>(), METH_NOARGS,
     "series() -> CandleSeries: every bar appended so far, in constant time; it never changes afterwards."},
    {nullptr, nullptr, 0, nullptr},
};

// Py_sq_length gives len(builder), the count of bars appended.
PyType_Slot builder_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "SeriesBuilder(*, code, interval, kind=TradeKind.Spot, check_high_low=True): bars that arrive one at "
                    "a time, each checked as it is appended, and series(), an immutable CandleSeries of all of them so "
                    "far, in constant time. One thread may append while others take snapshots.")},
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_dealloc, kavno::slot_entry<builder_dealloc>()},
    {Py_tp_methods, builder_methods},
    {Py_tp_repr, kavno::slot_entry<builder_repr>()},
    {Py_sq_length, reinterpret_cast<void*>(builder_length)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed.
PyType_Spec builder_spec = {"kavno_feed.SeriesBuilder", sizeof(BuilderObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, builder_slots};

}  // namespace

// Signatures are interned before the type exists, once at import; a failure leaves no type added.
bool add_builder_type(PyObject* module) {
    if (auto interned = builder_signature.intern(); !interned) return kavno::raise(std::move(interned)), false;
    if (auto interned = append_signature.intern(); !interned) return kavno::raise(std::move(interned)), false;
    builder_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &builder_spec, nullptr));
    return builder_type != nullptr && PyModule_AddObjectRef(module, "SeriesBuilder", reinterpret_cast<PyObject*>(builder_type)) == 0;
}

}  // namespace feed
