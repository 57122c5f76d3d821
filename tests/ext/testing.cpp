// _kavno_testing: a test-only extension that makes records exactly as a third-party producer would, through
// the public headers; plus a no-op entry (the floor for benchmarks), a way to drive the fatal stop (kavno's own
// pure/fatal.hpp) and Arrow arrays made by hand for the feed's tests (feed/arrow.hpp). Texts are taken as bytes so that invalid UTF-8 can be offered; enumeration values as
// plain ints so that out-of-range ones can be; dates as an int (milliseconds) or a 7-tuple of UTC fields.
#define PY_SSIZE_T_CLEAN  // the "#" formats of PyArg_Parse take Py_ssize_t lengths
#include "kavno/producer.hpp"

#include "pure/fatal.hpp"
#include "../../feed/arrow.hpp"

#include <datetime.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Returns false with the Python error already set, so each caller only has to return nullptr.
// Month through second are narrowed to bytes by a plain cast, so an out-of-range field such as 300
// reaches the producer as 44 (300 − 256) instead of being refused here.
bool to_instant(PyObject* object, kavno::Instant& out) {
    if (PyLong_Check(object)) {
        const long long ms = PyLong_AsLongLong(object);
        // -1 is also a valid count of milliseconds, so only PyErr_Occurred tells an overflow or a
        // non-integer apart from a genuine -1.
        if (ms == -1 && PyErr_Occurred()) return false;
        out = kavno::Milliseconds{ms};
        return true;
    }
    int year, month, day, hour, minute, second;
    unsigned int nanosecond;
    // The text after ';' replaces the default message of the TypeError raised when the object is
    // neither an int nor a matching tuple; "I" reads the nanoseconds without overflow checking.
    if (!PyArg_ParseTuple(object, "iiiiiiI;a date is an int of milliseconds or (y, m, d, h, mi, s, ns)", &year,
                          &month, &day, &hour, &minute, &second, &nanosecond)) {
        return false;
    }
    auto byte = [](int v) { return static_cast<std::uint8_t>(v); };
    out = kavno::UtcDateTime{year, byte(month), byte(day), byte(hour), byte(minute), byte(second), nanosecond};
    return true;
}

// The view borrows the buffer of the argument's bytes or str object, which the caller keeps alive
// for the length of the call.
std::string_view view(const char* data, Py_ssize_t size) { return {data, static_cast<std::size_t>(size)}; }

// Keywords follow the order of names. The "y#" format takes bytes, not str, so invalid UTF-8
// reaches the producer untouched. kind is cast to TradeKind with no range check.
PyObject* make_pair(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"kind", "code", "base", "quote", "min_volume", "min_price", "min_amount", nullptr};
    int kind;
    const char *code, *base, *quote;
    Py_ssize_t code_size, base_size, quote_size;
    double min_volume, min_price, min_amount;
    // The keyword list parameter takes non-const char pointers, hence the const_cast of the static
    // table.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iy#y#y#ddd", const_cast<char**>(names), &kind, &code, &code_size,
                                     &base, &base_size, &quote, &quote_size, &min_volume, &min_price, &min_amount)) {
        return nullptr;
    }
    return kavno::make_pair({static_cast<kavno::TradeKind>(kind), view(code, code_size), view(base, base_size),
                             view(quote, quote_size), min_volume, min_price, min_amount});
}

// Both dates arrive as plain objects ("O") and go through to_instant. interval is cast to
// CandleInterval unchecked, like kind.
PyObject* make_candle(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"kind",  "code", "interval", "open_time", "close_time", "open", "high",
                                  "low",   "close", "volume",  "amount",    "trades",     nullptr};
    int kind, interval;
    const char* code;
    Py_ssize_t code_size;
    PyObject *open_time, *close_time;
    double open, high, low, close, volume, amount;
    long long trades;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iy#iOOddddddL", const_cast<char**>(names), &kind, &code,
                                     &code_size, &interval, &open_time, &close_time, &open, &high, &low, &close,
                                     &volume, &amount, &trades)) {
        return nullptr;
    }
    kavno::Instant open_at, close_at;
    // The conditions short-circuit: if open_time fails, close_time is not converted, and the first
    // error stays set.
    if (!to_instant(open_time, open_at) || !to_instant(close_time, close_at)) return nullptr;
    return kavno::make_candle({static_cast<kavno::TradeKind>(kind), view(code, code_size),
                               static_cast<kavno::CandleInterval>(interval), open_at, close_at, open, high, low, close,
                               volume, amount, trades});
}

// id and code are bytes. kind, type, side and status are each cast to their enumeration unchecked,
// so any int is offered to make_order.
PyObject* make_order(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"id",     "kind",  "type",          "side",         "code", "status",
                                  "volume", "price", "filled_volume", "filled_price", "fee",  "create_time",
                                  nullptr};
    const char *id, *code;
    Py_ssize_t id_size, code_size;
    int kind, type, side, status;
    double volume, price, filled_volume, filled_price, fee;
    PyObject* create_time;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y#iiiy#idddddO", const_cast<char**>(names), &id, &id_size, &kind,
                                     &type, &side, &code, &code_size, &status, &volume, &price, &filled_volume,
                                     &filled_price, &fee, &create_time)) {
        return nullptr;
    }
    kavno::Instant created;
    if (!to_instant(create_time, created)) return nullptr;
    return kavno::make_order({view(id, id_size), static_cast<kavno::TradeKind>(kind),
                              static_cast<kavno::TradeType>(type), static_cast<kavno::TradeSide>(side),
                              view(code, code_size), static_cast<kavno::OrderStatus>(status), volume, price,
                              filled_volume, filled_price, fee, created});
}

// leverage is a plain int passed through as given.
PyObject* make_position(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"kind", "code", "side", "volume", "price", "leverage", nullptr};
    int kind, side, leverage;
    const char* code;
    Py_ssize_t code_size;
    double volume, price;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iy#iddi", const_cast<char**>(names), &kind, &code, &code_size,
                                     &side, &volume, &price, &leverage)) {
        return nullptr;
    }
    return kavno::make_position({static_cast<kavno::TradeKind>(kind), view(code, code_size),
                                 static_cast<kavno::TradeSide>(side), volume, price, leverage});
}

// Makes and drops `count` candles through the producer API, for timing record creation natively.
PyObject* create_candles(PyObject*, PyObject* count_object) {
    // PyLong_AsSsize_t also returns -1 on error, so only PyErr_Occurred marks a failure. A genuine
    // -1, or any negative count, runs the loop zero times.
    const Py_ssize_t count = PyLong_AsSsize_t(count_object);
    if (count == -1 && PyErr_Occurred()) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Each candle's open steps by 60,000 ms, and its close falls 59,999 ms after its open. For
        // example, i = 1 gives open 1,710,498,660,000 and close 1,710,498,719,999.
        PyObject* candle = kavno::make_candle({kavno::TradeKind::Spot, "BTCUSDT", kavno::CandleInterval::Min1,
                                               kavno::Milliseconds{1'710'498'600'000 + i * 60'000},
                                               kavno::Milliseconds{1'710'498'659'999 + i * 60'000}, 71'000.0, 71'250.5,
                                               70'990.0, 71'200.0, 12.5, 889'000.0, 1'204});
        // A failed make_candle leaves its exception set; returning nullptr propagates it, and
        // every candle made before it has already been dropped.
        if (candle == nullptr) return nullptr;
        // Each record is released at once, so the timing covers creation plus destruction, not a
        // growing heap.
        Py_DECREF(candle);
    }
    Py_RETURN_NONE;
}

// The floor of a module function call: same calling convention, no work.
PyObject* noop(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_NONE; }

// The floor of an entry that returns a datetime: the same call, then the datetime C API's constructor alone.
PyObject* utc_datetime(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    // The datetime C API is imported lazily on the first call. On failure PyDateTime_IMPORT leaves
    // PyDateTimeAPI null with an exception set, which is returned as nullptr.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) return nullptr;
    }
    // The arguments are a fixed instant with zero microseconds, the UTC singleton as tzinfo, and
    // fold 0. Nothing is parsed, so only the constructor's cost is added to noop's.
    return PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(2024, 3, 15, 10, 30, 0, 0, PyDateTimeAPI->TimeZone_UTC, 0,
                                                          PyDateTimeAPI->DateTimeType);
}

// A make_* body that runs out of memory while it composes a refusal: what the caller sees is a MemoryError.
PyObject* bad_alloc_in_producer(PyObject*, PyObject*) {
    // The lambda throws before producing anything, so the result is whatever guarded makes of a
    // std::bad_alloc escaping its body.
    return kavno::producer_detail::guarded([]() -> PyObject* { throw std::bad_alloc(); });
}

// message must be a str. For any other object, or one that cannot be encoded,
// PyUnicode_AsUTF8AndSize returns null with an exception set. Otherwise the view points into the
// str's own UTF-8 buffer.
PyObject* fatal(PyObject*, PyObject* message) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(message, &size);
    if (text == nullptr) return nullptr;
    kavno::fatal(view(text, size));
}

// --- an Arrow exporter whose release callbacks are counted -----------------------------------------------------
// Tables built from Python lists, exported as a stream of record batches (struct arrays), so that the tests can
// see kavno_feed call each release callback exactly once, whatever happens to the data in between.

struct Counts {
    // Atomic, so that release callbacks run on any thread keep the totals exact.
    std::atomic<long> schemas = 0, arrays = 0, streams = 0;
};
// exported counts each top-level export (schema, batch, stream) and released counts each matching
// top-level release. Child releases are not counted. Tests read both triples through arrow_counts.
Counts exported, released;

// bits and valid hold one entry per row; a null row keeps 0 in bits.
struct ColumnSpec {
    std::string name, format;
    std::vector<std::int64_t> bits;   // each value's 8 bytes (int64, or a double's bits)
    std::vector<bool> valid;
};

struct BatchData {  // owns what one exported struct array points at
    // Two vectors per column: index 2c holds the validity bitmap and 2c + 1 the values.
    std::vector<std::vector<std::uint8_t>> buffers;
    // For each column, the two buffer pointers that the child array's buffers field points at.
    std::vector<std::vector<const void*>> buffer_lists;
    // Sized once before any pointer is taken and never resized afterwards, so child_pointers stays
    // valid.
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
    // The struct array's only buffer, its validity bitmap. It is null, meaning no null rows at the
    // top level.
    const void* struct_buffers[1] = {nullptr};
};

// Deleting BatchData frees every child array and buffer together, so the children need no memory
// work of their own. A null release is how the C data interface marks an array released.
void release_array(ArrowArray* array) {
    delete static_cast<BatchData*>(array->private_data);
    array->release = nullptr;
    ++released.arrays;
}

// A child's memory belongs to its parent's BatchData, so the child only marks itself released.
void release_child(ArrowArray* array) { array->release = nullptr; }

// Copies rows [from, to) of every column into fresh buffers owned by a new BatchData. The struct
// array written to out takes ownership of that BatchData, and release_array frees it.
void export_batch(const std::vector<ColumnSpec>& columns, std::size_t from, std::size_t to, ArrowArray* out) {
    auto* data = new BatchData;
    const auto rows = static_cast<std::int64_t>(to - from);
    data->children.resize(columns.size());
    data->buffers.resize(2 * columns.size());
    data->buffer_lists.resize(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::vector<std::uint8_t>& validity = data->buffers[2 * c];
        std::vector<std::uint8_t>& values = data->buffers[2 * c + 1];
        // One bit per row, rounded up, plus a spare byte; for example, 10 rows give (10 + 7) / 8 +
        // 1 = 3 bytes. Zero-filled, so every bit not set below reads as null.
        validity.assign((rows + 7) / 8 + 1, 0);
        // 8-byte slots for float64, int64, uint64 and timestamps; every other format, f and i
        // included, gets 4-byte slots.
        const int width = columns[c].format == "g" || columns[c].format == "l" || columns[c].format == "L" ||
                                  columns[c].format.starts_with("ts")
                              ? 8
                              : 4;
        // 8 bytes of slack past the last value.
        values.resize(static_cast<std::size_t>(rows * width) + 8);
        std::int64_t nulls = 0;
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t bits = columns[c].bits[from + static_cast<std::size_t>(r)];
            if (width == 8) {
                std::memcpy(&values[static_cast<std::size_t>(r * 8)], &bits, 8);
            } else if (columns[c].format == "f") {
                double wide;
                std::memcpy(&wide, &bits, 8);
                const auto narrow = static_cast<float>(wide);
                std::memcpy(&values[static_cast<std::size_t>(r * 4)], &narrow, 4);
            } else {
                // Any other 4-byte format keeps the low 32 bits of the stored value.
                const auto narrow = static_cast<std::int32_t>(bits);
                std::memcpy(&values[static_cast<std::size_t>(r * 4)], &narrow, 4);
            }
            if (columns[c].valid[from + static_cast<std::size_t>(r)]) {
                // Arrow bitmaps are least-significant-bit first: row r sets bit r % 8 of byte r /
                // 8, so row 10 sets bit 2 of byte 1.
                validity[static_cast<std::size_t>(r / 8)] |= static_cast<std::uint8_t>(1u << (r % 8));
            } else {
                ++nulls;
            }
        }
        // A null validity pointer is allowed when the null count is zero, so columns with no nulls
        // export none.
        data->buffer_lists[c] = {nulls ? validity.data() : nullptr, values.data()};
        // The fields are length rows, this column's null count, offset 0, two buffers, no
        // children, no dictionary, and no private data.
        data->children[c] = ArrowArray{rows, nulls, 0, 2, 0, data->buffer_lists[c].data(), nullptr, nullptr,
                                       release_child, nullptr};
    }
    // The pointers are taken only after children is fully built, so they never dangle.
    for (ArrowArray& child : data->children) data->child_pointers.push_back(&child);
    *out = ArrowArray{rows, 0, 0, 1, static_cast<std::int64_t>(columns.size()), data->struct_buffers,
                      data->child_pointers.data(), nullptr, release_array, data};
    ++exported.arrays;
}

// Owns the strings that the child schemas' format and name pointers refer to.
struct SchemaData {
    std::vector<std::string> names, formats;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
};

void release_child_schema(ArrowSchema* schema) { schema->release = nullptr; }

void release_schema(ArrowSchema* schema) {
    delete static_cast<SchemaData*>(schema->private_data);
    schema->release = nullptr;
    ++released.schemas;
}

void export_schema(const std::vector<ColumnSpec>& columns, ArrowSchema* out) {
    auto* data = new SchemaData;
    for (const ColumnSpec& column : columns) {
        data->names.push_back(column.name);
        data->formats.push_back(column.format);
    }
    // A separate loop, run after every push_back into names and formats: a reallocation would move
    // short strings and invalidate c_str pointers taken earlier.
    for (std::size_t c = 0; c < columns.size(); ++c) {
        data->children.push_back(ArrowSchema{data->formats[c].c_str(), data->names[c].c_str(), nullptr,
                                             ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, release_child_schema, nullptr});
    }
    // Done after children stops growing, for the same reason.
    for (ArrowSchema& child : data->children) data->child_pointers.push_back(&child);
    *out = ArrowSchema{"+s", "", nullptr, 0, static_cast<std::int64_t>(columns.size()), data->child_pointers.data(),
                       nullptr, release_schema, data};
    ++exported.schemas;
}

// rows is the row count of the stream, chunk the rows per batch (at least 1), and next the first
// row of the batch still to come.
struct StreamData {
    std::vector<ColumnSpec> columns;
    std::size_t rows = 0, chunk = 1, next = 0;
};

// Each call exports and counts a new schema, so a consumer that asks twice must release twice; it
// always succeeds.
int stream_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    export_schema(static_cast<StreamData*>(stream->private_data)->columns, out);
    return 0;
}

// Batches are cut at chunk rows; for example, rows 5 and chunk 2 give [0, 2), [2, 4), [4, 5), then
// the end.
int stream_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* data = static_cast<StreamData*>(stream->private_data);
    // The stream interface signals the end with a released array and a zero return.
    if (data->next >= data->rows) {
        out->release = nullptr;  // the end
        return 0;
    }
    const std::size_t to = std::min(data->rows, data->next + data->chunk);
    export_batch(data->columns, data->next, to, out);
    data->next = to;
    return 0;
}

// Never reached through a failure, since no callback here returns non-zero.
const char* stream_error(ArrowArrayStream*) { return "no error"; }

void release_stream(ArrowArrayStream* stream) {
    delete static_cast<StreamData*>(stream->private_data);
    stream->release = nullptr;
    ++released.streams;
}

// Runs when the capsule is collected. If a consumer took the stream it left release null, and only
// the struct itself is freed here.
void destroy_stream_capsule(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream->release != nullptr) stream->release(stream);  // not taken by a consumer
    delete stream;
}

// arrow_stream(columns, chunk): columns is a list of (name, format, values) with formats "g" (float64), "f"
// (float32), "l" (int64), "i" (int32), "L" (uint64) or "ts<unit>:<zone>"; None is a null.
PyObject* arrow_stream(PyObject*, PyObject* args) {
    // chunk defaults to 1, though "n" makes it a required argument.
    PyObject* columns_object;
    Py_ssize_t chunk = 1;
    if (!PyArg_ParseTuple(args, "O!n", &PyList_Type, &columns_object, &chunk)) return nullptr;
    // Held by unique_ptr so that an early return on a bad column frees what was parsed so far. It
    // passes to the stream only once every column has been read.
    auto data = std::make_unique<StreamData>();
    // A chunk below 1 becomes 1, so stream_next always advances.
    data->chunk = static_cast<std::size_t>(std::max<Py_ssize_t>(chunk, 1));
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(columns_object); ++c) {
        const char *name, *format;
        PyObject* values;
        // Each item must be a (str, str, list) tuple; "s" refuses strings with embedded NUL
        // characters.
        if (!PyArg_ParseTuple(PyList_GET_ITEM(columns_object, c), "ssO!", &name, &format, &PyList_Type, &values)) {
            return nullptr;
        }
        ColumnSpec column{name, format, {}, {}};
        for (Py_ssize_t r = 0; r < PyList_GET_SIZE(values); ++r) {
            PyObject* value = PyList_GET_ITEM(values, r);
            std::int64_t bits = 0;
            // A float is stored as its IEEE bit pattern. Any other non-None value is masked to 64
            // bits, so -1 becomes all ones, and an int wider than 64 bits is reduced instead of
            // refused.
            if (value != Py_None && PyFloat_Check(value)) {
                const double number = PyFloat_AS_DOUBLE(value);
                std::memcpy(&bits, &number, 8);
            } else if (value != Py_None) {
                bits = static_cast<std::int64_t>(PyLong_AsUnsignedLongLongMask(value));
                // The mask call returns all ones on error, which is also a valid result, so only
                // PyErr_Occurred tells a failure, such as a non-integer object.
                if (PyErr_Occurred()) return nullptr;
            }
            column.bits.push_back(bits);
            column.valid.push_back(value != Py_None);
        }
        data->rows = column.bits.size();
        data->columns.push_back(std::move(column));
    }
    // From here the stream owns StreamData, and release_stream deletes it.
    auto* stream = new ArrowArrayStream{stream_schema, stream_next, stream_error, release_stream, data.release()};
    ++exported.streams;
    // "arrow_array_stream" is the capsule name that consumers of the Arrow PyCapsule interface
    // look for.
    return PyCapsule_New(stream, "arrow_array_stream", destroy_stream_capsule);
}

// Builds {"exported": (schemas, arrays, streams), "released": (schemas, arrays, streams)}; "l"
// matches the long inside each atomic.
PyObject* arrow_counts(PyObject*, PyObject*) {
    return Py_BuildValue("{s:(lll),s:(lll)}", "exported", exported.schemas.load(), exported.arrays.load(),
                         exported.streams.load(), "released", released.schemas.load(), released.arrays.load(),
                         released.streams.load());
}

// A C consumer that keeps what it took from an exported stream until its own exit, after the interpreter has
// finalized: release_at_exit(capsule) moves the stream out of the capsule, takes its first array, and releases both
// from an atexit handler, saying so on standard output.
std::vector<ArrowArrayStream> streams_kept;
// Holds the arrays and streams taken by release_at_exit until the process exits.
std::vector<ArrowArray> arrays_kept;

// Registered with atexit, so it runs after the interpreter has finalized and makes no Python call.
// The arrays are released before the streams that produced them.
void release_what_was_kept() {
    for (ArrowArray& array : arrays_kept) array.release(&array);
    for (ArrowArrayStream& stream : streams_kept) stream.release(&stream);
    std::printf("released %zu arrays and %zu streams after finalization\n", arrays_kept.size(), streams_kept.size());
    std::fflush(stdout);
}

// Moves the stream out of the capsule and takes its first array. Both are kept for
// release_what_was_kept.
PyObject* release_at_exit(PyObject*, PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr) return nullptr;
    ArrowArray array{};
    // Refuses a stream that is already released, one whose get_next fails, and one that ends
    // without a first array.
    if (stream->release == nullptr || stream->get_next(stream, &array) != 0 || array.release == nullptr) {
        PyErr_SetString(PyExc_ValueError, "release_at_exit: a stream with a first array expected");
        return nullptr;
    }
    // The handler is registered once, on the first keep; a registration failure is reported as
    // MemoryError.
    if (streams_kept.empty() && std::atexit(release_what_was_kept) != 0) return PyErr_NoMemory();
    arrays_kept.push_back(array);
    // Copying the struct moves ownership of its private data into streams_kept.
    streams_kept.push_back(*stream);
    stream->release = nullptr;  // moved out: the capsule's destructor finds a released stream
    Py_RETURN_NONE;
}

// The keyword and fastcall entries do not have the PyCFunction signature, so they are cast through
// a plain function pointer type; their flags tell Python the real calling convention.
PyMethodDef methods[] = {
    {"make_pair", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_pair)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"make_candle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_candle)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"make_order", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_order)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"make_position", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_position)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"noop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(noop)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"create_candles", create_candles, METH_O, nullptr},
    {"utc_datetime", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(utc_datetime)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"fatal", fatal, METH_O, nullptr},
    {"bad_alloc_in_producer", bad_alloc_in_producer, METH_NOARGS, nullptr},
    {"arrow_stream", arrow_stream, METH_VARARGS, nullptr},
    {"arrow_counts", arrow_counts, METH_NOARGS, nullptr},
    {"release_at_exit", release_at_exit, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1: the module keeps its state in globals (the counters and kept lists), not in
// per-module state.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_kavno_testing", "Test-only producer of kavno records.", -1,
                          methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Under a free-threaded build, a failure to declare the module GIL-free drops the module and
// returns null with the error set.
PyMODINIT_FUNC PyInit__kavno_testing() {
    PyObject* module = PyModule_Create(&definition);
#ifdef Py_GIL_DISABLED
    // Its counters are atomic; everything else it does is the producer API's.
    if (module != nullptr && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) Py_CLEAR(module);
#endif
    return module;
}
