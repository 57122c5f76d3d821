// candles() and candles_by(): their signatures and shared options, the data read (columns.cpp), every bar checked
// (reader.cpp), and the series made.
#include "candles.hpp"

#include "columns.hpp"
#include "series.hpp"
#include "stream.hpp"
#include "boundary/ref.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace feed {

namespace {

// data is the one positional. The keyword order code, interval, kind, time_unit, columns,
// check_high_low puts code at slot 0, matching the slot enum below.
kavno::KeywordSignature candles_signature("candles", {"data"},
                                          {{"code", true}, {"interval", true}, {"kind", false}, {"time_unit", false},
                                           {"columns", false}, {"check_high_low", false}});
// by takes code's place at slot 0, so the shared option slots line up with candles().
kavno::KeywordSignature candles_by_signature("candles_by", {"data"},
                                             {{"by", true}, {"interval", true}, {"kind", false}, {"time_unit", false},
                                              {"columns", false}, {"check_high_low", false}});

// code and by are both optional here, so each takes a slot. bound + 2 puts by at index 0 and
// interval at 1, the same layout as candles() and candles_by().
kavno::KeywordSignature stream_signature("stream", {"data"},
                                         {{"code", false}, {"by", false}, {"interval", true}, {"kind", false},
                                          {"time_unit", false}, {"columns", false}, {"check_high_low", false}});

}  // namespace

// Each pairs a signature with the docstring text that follows it.
const Signed stream_signed{
    &stream_signature,
    "An iterator of Candles over an Arrow stream (a RecordBatchReader, a pyarrow.dataset scanner's reader, a DuckDB "
    "result, anything with __arrow_c_stream__), read a batch at a time: its memory is that of the reader's batches "
    "and a little more, however long the stream. code= names the one instrument of the stream, or by= the column of "
    "instruments (each Candle's code its value). The options and bar rules are candles()'; the rules hold across "
    "batches, each instrument's bars rising in time. A bar that breaks one raises from next(), naming the row as the "
    "stream counts it, and ends the stream."};

const Signed candles_signed{
    &candles_signature,
    "A CandleSeries over the bars of data: anything with __arrow_c_stream__ or __arrow_c_array__ (a pyarrow Table "
    "or RecordBatch, a polars or pandas DataFrame, a DuckDB result, ...), a mapping of column names to "
    "one-dimensional buffers (NumPy arrays), or the path of a CSV file of bars (open_time_ms,open,high,low,close,"
    "volume). Columns open_time, open, high, low, close and volume are required; close_time, amount and trades are "
    "optional; columns={\"open_time\": \"ts\", ...} names the data's columns. Times are Arrow timestamps of any "
    "zone, dates, NumPy datetime64 arrays (read as UTC), RFC 3339 text with its offset (a date alone is UTC "
    "midnight), or integers in time_unit (\"s\", \"ms\" by default, \"us\", \"ns\"). Every bar is checked when the "
    "series is made: prices finite, volume and amount finite and not negative, trades not negative, close_time not "
    "before open_time, each bar opening after the bar before has closed, low and high bounding open and close "
    "(check_high_low=False relaxes this rule only), every date in the years 1 to 9999. kind defaults to "
    "TradeKind.Spot."};
const Signed candles_by_signed{
    &candles_by_signature,
    "A dict from each value of the column `by` (strings or integers, dictionary-encoded or not) to the CandleSeries of its rows, in one pass "
    "over Arrow data, keys in the order they first appear; each series' code is its key, and its bars are checked "
    "as candles() checks them."};

namespace {

// The keywords candles() and candles_by() share, after their first.
enum { interval_slot = 1, kind_slot, time_unit_slot, columns_slot, check_high_low_slot, slot_count };

// request carries the reading options to read_table, check_rows and new_stream. interval and kind
// go to each series made.
struct Options {
    Request request;
    kavno::CandleInterval interval{};
    kavno::TradeKind kind{};
};

// Only the first four unit_names are tried, and a match's index becomes the Unit. A non-str gives
// TypeError and any other text gives ValueError.
bool read_time_unit(PyObject* given, Unit& out) {
    if (!PyUnicode_Check(given)) {
        PyErr_Format(PyExc_TypeError, "time_unit: expected a str (\"s\", \"ms\", \"us\" or \"ns\"), not %.200s",
                     Py_TYPE(given)->tp_name);
        return false;
    }
    for (std::size_t unit = 0; unit < 4; ++unit) {
        // Made a std::string for the NUL terminator the comparison needs.
        if (PyUnicode_CompareWithASCIIString(given, std::string(kavno::bars::unit_names[unit]).c_str()) == 0) {
            out = static_cast<Unit>(unit);
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "time_unit: %R is not one of \"s\", \"ms\", \"us\", \"ns\"", given);
    return false;
}

// columns={"open_time": "ts", ...}: kavno's names to the data's.
bool read_column_names(PyObject* given, Request& request) {
    if (!PyDict_Check(given)) {
        PyErr_Format(PyExc_TypeError, "columns: expected a dict of kavno's column names to the data's, not %.200s",
                     Py_TYPE(given)->tp_name);
        return false;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(given, &position, &key, &value)) {
        std::size_t field = kavno::bars::field_count;
        // A key that is not a str skips the search and is refused below as no column.
        for (std::size_t f = 0; f < kavno::bars::field_count && PyUnicode_Check(key); ++f) {
            if (PyUnicode_CompareWithASCIIString(key, kavno::bars::field_names[f]) == 0) field = f;
        }
        if (field == kavno::bars::field_count) {
            PyErr_Format(PyExc_ValueError,
                         "columns: %R is no column of a candle (open_time, close_time, open, high, low, close, volume, "
                         "amount, trades)",
                         key);
            return false;
        }
        Py_ssize_t size = 0;
        // A str that cannot be encoded as UTF-8 leaves its own error set, which is kept rather
        // than replaced.
        const char* name = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &size) : nullptr;
        if (name == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_TypeError, "columns: the name of %R must be a str, not %.200s", key,
                             Py_TYPE(value)->tp_name);
            }
            return false;
        }
        // Only the fields named change; the rest keep request's default names.
        request.names[field].assign(name, static_cast<std::size_t>(size));
    }
    return true;
}

bool read_options(PyObject* const* slot, Options& options) {
    // interval is required, so its slot is never null after binding. An absent option keeps
    // Options' or the request's default.
    if (!as_enum({"Candle", "interval"}, slot[interval_slot], options.interval) ||
        (slot[kind_slot] && !as_enum({"Candle", "kind"}, slot[kind_slot], options.kind)) ||
        (slot[time_unit_slot] && !read_time_unit(slot[time_unit_slot], options.request.integer_unit)) ||
        (slot[columns_slot] && !read_column_names(slot[columns_slot], options.request))) {
        return false;
    }
    if (slot[check_high_low_slot]) {
        const int check = PyObject_IsTrue(slot[check_high_low_slot]);
        if (check < 0) return false;
        options.request.check_high_low = check == 1;
    }
    // One millisecond less than the interval, the offset append() uses for a bar without
    // close_time.
    options.request.close_after_ms = interval_milliseconds(options.interval) - 1;
    return true;
}

}  // namespace

PyObject* candles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1 + slot_count];
    if (auto done = candles_signature.bind(args, nargs, kwnames, bound); !done) return kavno::raise(std::move(done));
    PyObject* data = bound[0];
    PyObject* const* slot = bound + 1;
    std::string_view code_text;
    Options options;
    if (!as_text({"Candle", "code"}, slot[0], code_text) || !read_options(slot, options)) return nullptr;
    // Path-like data (str, bytes or an object with __fspath__) is read as CSV with fixed columns.
    // These options are refused for it rather than ignored.
    if ((slot[time_unit_slot] || slot[columns_slot]) && (PyUnicode_Check(data) || PyBytes_Check(data) ||
                                                        PyObject_HasAttrString(data, "__fspath__"))) {
        PyErr_SetString(PyExc_TypeError,
                        "candles(): time_unit and columns apply to columnar data; a CSV file of bars has its own "
                        "columns (open_time_ms,open,high,low,close,volume)");
        return nullptr;
    }
    std::shared_ptr<Table> table = read_table(data, options.request, nullptr);
    if (table == nullptr) return nullptr;
    // check_rows gives a problem only when some bar breaks a rule; no series is made then.
    if (Outcome problem = check_rows(*table, options.request)) return raise(*problem), nullptr;
    return new_series(std::move(table), nullptr, code_text, options.kind, options.interval,
                      options.request.check_high_low);
}

PyObject* candles_by(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1 + slot_count];
    if (auto done = candles_by_signature.bind(args, nargs, kwnames, bound); !done) return kavno::raise(std::move(done));
    PyObject* data = bound[0];
    PyObject* const* slot = bound + 1;
    Options options;
    Py_ssize_t by_size = 0;
    // by is checked before the options, so a bad by is the error reported even when options are
    // bad too.
    const char* by = PyUnicode_Check(slot[0]) ? PyUnicode_AsUTF8AndSize(slot[0], &by_size) : nullptr;
    if (by == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError, "by: expected a column name (str), not %.200s", Py_TYPE(slot[0])->tp_name);
        }
        return nullptr;
    }
    if (!read_options(slot, options)) return nullptr;
    options.request.by.assign(by, static_cast<std::size_t>(by_size));
    Groups groups;
    // read_table fills groups with each key's text and row indexes as it reads.
    std::shared_ptr<Table> table = read_table(data, options.request, &groups);
    if (table == nullptr) return nullptr;
    if (Outcome problem = check_groups(*table, options.request, groups)) return raise(*problem), nullptr;
    groups.row_groups = {};  // not needed any more, and as long as the table
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    for (Groups::Group& group : groups.groups) {
        // Text keys are checked for UTF-8 one group at a time. A bad one drops the partly built
        // dict.
        if (groups.kind == Groups::KeyKind::Text && !kavno::is_utf8(group.text)) {
            PyErr_Format(PyExc_ValueError, "column '%s': a value is not valid UTF-8", by);
            return nullptr;
        }
        // Integer keys are held as decimal text and parsed back to an int; text keys become str.
        Ref key = Ref::steal(groups.kind == Groups::KeyKind::Integer
                            ? PyLong_FromString(group.text.c_str(), nullptr, 10)
                            : PyUnicode_FromStringAndSize(group.text.data(), static_cast<Py_ssize_t>(group.text.size())));
        if (!key) return nullptr;
        // Every series shares the one table and sees only its own group's rows, through this index
        // vector.
        auto rows = std::make_shared<const std::vector<std::int64_t>>(std::move(group.rows));
        Ref series = Ref::steal(new_series(table, std::move(rows), group.text, options.kind, options.interval,
                      options.request.check_high_low));
        // PyDict_SetItem takes its own references. The dict keeps groups' order, which is the
        // order keys first appear.
        if (!series || PyDict_SetItem(result.get(), key.get(), series.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[2 + slot_count];
    if (auto done = stream_signature.bind(args, nargs, kwnames, bound); !done) return kavno::raise(std::move(done));
    PyObject* data = bound[0];
    PyObject* code = bound[1];
    PyObject* by = bound[2];
    PyObject* const* slot = bound + 2;  // by, then the options candles() and candles_by() share
    // Exactly one of code and by must be given and not None; both or neither is a TypeError.
    if ((code == nullptr || code == Py_None) == (by == nullptr || by == Py_None)) {
        PyErr_SetString(PyExc_TypeError, "stream(): give code= (the stream's one instrument) or by= (its column of "
                                         "instruments), not both");
        return nullptr;
    }
    Options options;
    std::string_view code_text;
    if (code != nullptr && code != Py_None && !as_text({"Candle", "code"}, code, code_text)) return nullptr;
    if (!read_options(slot, options)) return nullptr;
    if (by != nullptr && by != Py_None) {
        Py_ssize_t size = 0;
        const char* name = PyUnicode_Check(by) ? PyUnicode_AsUTF8AndSize(by, &size) : nullptr;
        if (name == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_TypeError, "by: expected a column name (str), not %.200s", Py_TYPE(by)->tp_name);
            }
            return nullptr;
        }
        options.request.by.assign(name, static_cast<std::size_t>(size));
    }
    // With by, code_text stays empty; each Candle's code then comes from the by column.
    return new_stream(data, options.request, code_text, options.kind, options.interval);
}

}  // namespace feed
