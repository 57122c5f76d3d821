// Taking columns out of Python objects: Arrow capsules, buffers, CSV paths. The layout and the rows are checked by
// the reader; this file holds what touches the interpreter.
#include "columns.hpp"

#include "boundary/ref.hpp"

#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace feed {

namespace {

// Turns a Python object into a Table of columns that later code reads rows from. read_table
// chooses a reader by what the object offers, in this order: an Arrow C stream, an Arrow C array,
// a file path read as CSV, or a Mapping of names to buffers. Each reader fills the Table with
// chunks whose columns point into memory the Table then keeps alive: Arrow arrays moved out of
// their capsules, held Py_buffers, private copies, or CSV blocks. BatchStream splits stream
// reading in two: open reads the schema once, and each next adds one batch. load_mapping_abc must
// succeed before read_table meets a non-Arrow, non-path object.
PyObject* mapping_abc = nullptr;  // collections.abc.Mapping, fetched at import and kept

// A producer's release callbacks and capsule destructors may run Python code (a ctypes or cffi producer): they
// must not find an exception pending, and must not lose the one the reader is raising.
template <class Act>
void keeping_the_error(Act&& act) {
    // The pending exception is taken out, so act runs with none set; pending is null when nothing
    // was raised.
    PyObject* pending = PyErr_GetRaisedException();
    act();
    // When act raises while one was pending, act's error is reported as unraisable and the earlier
    // one is restored; when nothing was pending, act's error is left set.
    if (pending != nullptr) {
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
        PyErr_SetRaisedException(pending);
    }
}

template <class Exported>
void release(Exported& exported) {
    // Under the Arrow C data interface a null release marks a structure as released or moved out,
    // so it is released at most once through here.
    if (exported.release == nullptr) return;
    keeping_the_error([&exported] { exported.release(&exported); });
}

// What a producer's __arrow_c_stream__ or __arrow_c_array__ gave: its capsules go with the error set aside.
struct Given {
    Ref object;
    ~Given() {
        // Moving the reference into a local inside the lambda makes the final decref, and any
        // capsule destructor it runs, happen while the error is set aside.
        if (object) keeping_the_error([this] { Ref last = std::move(object); });
    }
};

template <class Exported>
struct Guard {
    // Zeroed, so release stays null until a producer fills the structure, and a guard that was
    // never filled releases nothing.
    Exported exported{};
    ~Guard() { release(exported); }
};

// The attribute `name` of `object`, or null without an exception when it has none (an attribute that raises
// anything but AttributeError is the caller's error).
int optional_attribute(PyObject* object, const char* name, Ref& out) {
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    // Both branches return 1 with out set, 0 with out null and no exception, or -1 with an
    // exception set.
    const int status = PyObject_GetOptionalAttrString(object, name, &found);
#else
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) return -1;
    const int status = _PyObject_LookupAttr(object, key.get(), &found);
#endif
    out = Ref::steal(found);
    return status;
}

// The structure a capsule carries, refused with a TypeError naming what gave it when the capsule is of another
// kind.
template <class T>
T* capsule_pointer(PyObject* capsule, const char* name, const char* source) {
    // An exact check, so a capsule subclass is refused.
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_Format(PyExc_TypeError, "candles(): %s gave %.200s, not a PyCapsule", source, Py_TYPE(capsule)->tp_name);
        return nullptr;
    }
    const char* found = PyCapsule_GetName(capsule);
    // GetName can fail and set an error; it is cleared so that only this TypeError remains. A
    // capsule without a name reads as "a capsule named nothing".
    if (found == nullptr || std::strcmp(found, name) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "candles(): %s gave a capsule named %s%s%s, not '%s'", source,
                     found ? "'" : "", found ? found : "nothing", found ? "'" : "", name);
        return nullptr;
    }
    return static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

// Always false, so a caller can return it directly.
bool consumed(const char* what) {
    PyErr_Format(PyExc_ValueError, "candles(): the %s was already consumed (its release is NULL); export the data again",
                 what);
    return false;
}

bool read_stream(PyObject* method, const Request& request, Table& table, Groups* groups) {
    // Declared before the guards, so it is destroyed after them: the schema is released first,
    // then the stream, then the capsule, which by then holds a released stream.
    Given capsule{Ref::steal(PyObject_CallNoArgs(method))};
    if (!capsule.object) return false;
    auto* exported =
        capsule_pointer<ArrowArrayStream>(capsule.object.get(), arrow::stream_capsule_name, "__arrow_c_stream__()");
    if (exported == nullptr) return false;
    if (exported->release == nullptr) return consumed("Arrow stream");
    Guard<ArrowArrayStream> guard;
    guard.exported = *exported;  // moved out: the capsule's destructor now finds a released stream
    exported->release = nullptr;
    ArrowArrayStream& stream = guard.exported;
    // get_last_error is read immediately after the failing call, before anything else is done with
    // the stream.
    auto stream_error = [&](int code) {
        const char* text = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
        PyErr_Format(PyExc_OSError, "candles(): the Arrow stream failed (%d): %s", code, text ? text : "no message");
        return false;
    };
    if (stream.get_schema == nullptr || stream.get_next == nullptr) {
        PyErr_SetString(PyExc_ValueError, "candles(): the Arrow stream is malformed: it has no get_schema or get_next");
        return false;
    }
    Guard<ArrowSchema> schema;
    // The schema is read once, and the layout built from it is used for every batch.
    if (const int code = stream.get_schema(&stream, &schema.exported); code != 0) return stream_error(code);
    Layout layout;
    if (Outcome problem = read_schema(schema.exported, request, layout)) return raise(*problem);
    while (true) {
        // A fresh guard for each batch, so an array that the table never takes is released when
        // the iteration ends.
        Guard<ArrowArray> batch;  // released here should the table fail to take it
        if (const int code = stream.get_next(&stream, &batch.exported); code != 0) return stream_error(code);
        // A call that returns 0 with a released array marks the end of the stream.
        if (batch.exported.release == nullptr) return true;  // the end of the stream
        table.arrays.push_back(batch.exported);
        // The table's copy is now the owner; read_batch works on that copy, so a batch it refuses
        // is still released once, by the table.
        batch.exported.release = nullptr;  // owned from here on, released once by the table
        if (Outcome problem = read_batch(table.arrays.back(), layout, request, table, groups)) return raise(*problem);
    }
}

}  // namespace

// Releases the stream only when open moved one out; a stream that was never opened has a null
// release.
BatchStream::~BatchStream() { release(stream_); }

// Returns false with an exception set on every failure; next may be called only after a true
// return.
bool BatchStream::open(PyObject* data, const Request& request) {
    Ref method;
    const int found = optional_attribute(data, "__arrow_c_stream__", method);
    // 0 means the attribute is missing and no error is set yet, so a TypeError is raised here; -1
    // already carries the lookup's own error.
    if (found <= 0) {
        if (found == 0) {
            PyErr_Format(PyExc_TypeError,
                         "stream(): expected Arrow data with __arrow_c_stream__ (a RecordBatchReader, a dataset "
                         "scanner's reader, a DuckDB result, a Table, a DataFrame), not %.200s",
                         Py_TYPE(data)->tp_name);
        }
        return false;
    }
    Given capsule{Ref::steal(PyObject_CallNoArgs(method.get()))};
    if (!capsule.object) return false;
    auto* exported =
        capsule_pointer<ArrowArrayStream>(capsule.object.get(), arrow::stream_capsule_name, "__arrow_c_stream__()");
    if (exported == nullptr) return false;
    if (exported->release == nullptr) return consumed("Arrow stream");
    stream_ = *exported;  // moved out: the capsule's destructor now finds a released stream
    exported->release = nullptr;
    // The stream is already owned by this object at this point, so even a malformed one is
    // released by the destructor.
    if (stream_.get_schema == nullptr || stream_.get_next == nullptr) {
        PyErr_SetString(PyExc_ValueError, "stream(): the Arrow stream is malformed: it has no get_schema or get_next");
        return false;
    }
    Guard<ArrowSchema> schema;
    if (const int code = stream_.get_schema(&stream_, &schema.exported); code != 0) {
        const char* text = stream_.get_last_error ? stream_.get_last_error(&stream_) : nullptr;
        PyErr_Format(PyExc_OSError, "stream(): the Arrow stream failed (%d): %s", code, text ? text : "no message");
        return false;
    }
    // layout_ is kept so that each next checks its batch against this schema.
    if (Outcome problem = read_schema(schema.exported, request, layout_)) return raise(*problem);
    return true;
}

// Returns 1 after appending one batch to into, 0 at the end of the stream, or -1 with an exception
// set.
int BatchStream::next(Table& into, const Request& request, Groups* groups) {
    Guard<ArrowArray> batch;  // released here should the table fail to take it
    if (const int code = stream_.get_next(&stream_, &batch.exported); code != 0) {
        const char* text = stream_.get_last_error ? stream_.get_last_error(&stream_) : nullptr;
        PyErr_Format(PyExc_OSError, "stream(): the Arrow stream failed (%d): %s", code, text ? text : "no message");
        return -1;
    }
    if (batch.exported.release == nullptr) return 0;  // the end of the stream
    into.arrays.push_back(batch.exported);
    batch.exported.release = nullptr;  // owned from here on, released once by the table
    // raise always returns false; the comma discards that value so next returns -1.
    if (Outcome problem = read_batch(into.arrays.back(), layout_, request, into, groups)) return raise(*problem), -1;
    return 1;
}

namespace {

bool read_array(PyObject* method, const Request& request, Table& table, Groups* groups) {
    Given given{Ref::steal(PyObject_CallNoArgs(method))};
    // A borrowed pointer; the tuple and the capsules inside it stay alive as long as given does.
    PyObject* pair = given.object.get();
    if (pair == nullptr) return false;
    // PyTuple_Check also accepts tuple subclasses.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "candles(): __arrow_c_array__ gave no (schema, array) pair");
        return false;
    }
    auto* schema = capsule_pointer<ArrowSchema>(PyTuple_GET_ITEM(pair, 0), arrow::schema_capsule_name,
                                                "__arrow_c_array__()");
    if (schema == nullptr) return false;
    auto* exported = capsule_pointer<ArrowArray>(PyTuple_GET_ITEM(pair, 1), arrow::array_capsule_name,
                                                 "__arrow_c_array__()");
    if (exported == nullptr) return false;
    // Both are checked before either is touched, so a refusal leaves both capsules as they were.
    if (schema->release == nullptr) return consumed("Arrow schema");
    if (exported->release == nullptr) return consumed("Arrow array");
    Layout layout;
    if (Outcome problem = read_schema(*schema, request, layout)) return raise(*problem);  // the schema stays the capsule's
    // The capsule's array is marked released, so when given drops the tuple only the schema is
    // released.
    table.arrays.push_back(*exported);  // the array is moved out, as for a stream
    exported->release = nullptr;
    if (Outcome problem = read_batch(table.arrays.back(), layout, request, table, groups)) return raise(*problem);
    return true;
}

// --- buffers --------------------------------------------------------------------------------------------------

// Whether the memory an exporter hands out is a bytes object's, which no one can write: the exporter is one, or a
// chain of views (memoryviews, pickle buffers, NumPy arrays and their bases) ends in one.
bool owned_by_bytes(PyObject* exporter) {
    // Follows the chain of owners down to a bytes object; any other kind of link, or an unknown
    // owner, gives false, which means the caller copies the memory.
    PyObject* object = exporter;
    // The depth bound stops the walk on a very long or cyclic chain; such a chain counts as not
    // owned by bytes.
    for (int depth = 0; object != nullptr && depth < 64; ++depth) {
        // Exact bytes only: a subclass could behave differently, so it is not trusted to be
        // unwritable.
        if (PyBytes_CheckExact(object)) return true;
        if (PyMemoryView_Check(object)) {
            object = PyMemoryView_GET_BASE(object);
        } else if (PyPickleBuffer_Check(object)) {
            // Null means the pickle buffer has been released.
            const Py_buffer* underlying = PyPickleBuffer_GetBuffer(object);
            if (underlying == nullptr) {
                PyErr_Clear();  // released: nothing is known of it
                return false;
            }
            object = underlying->obj;
        } else if (std::strcmp(Py_TYPE(object)->tp_name, "numpy.ndarray") == 0) {
            Ref base = Ref::steal(PyObject_GetAttrString(object, "base"));
            if (!base) {
                PyErr_Clear();
                return false;
            }
            object = base.get() == Py_None ? nullptr : base.get();  // the array stays alive, and so does its base
        } else {
            return false;
        }
    }
    return false;
}

bool column_refused(PyObject* type, const std::string& column, const std::string& what);

// A NumPy datetime64 time column: 1 with its unit and the same values as int64 (a view, nothing copied), 0 for any
// other object, -1 with an exception. NumPy counts from the epoch and has no zone: the values are read as UTC.
int datetime64_column(PyObject* item, const std::string& name, Unit& unit, Ref& as_integers) {
    Ref dtype;
    // An object without a dtype is simply not a datetime64 column; an error raised by the lookup
    // gives -1.
    if (const int found = optional_attribute(item, "dtype", dtype); found <= 0) return found;
    Ref kind = Ref::steal(PyObject_GetAttrString(dtype.get(), "kind"));
    // A dtype without a kind is not datetime64; the error from the lookup is dropped.
    if (!kind) {
        PyErr_Clear();
        return 0;
    }
    // "M" is NumPy's kind code for datetime64.
    if (!PyUnicode_Check(kind.get()) || PyUnicode_CompareWithASCIIString(kind.get(), "M") != 0) return 0;
    Ref text = Ref::steal(PyObject_GetAttrString(dtype.get(), "str"));  // "<M8[ms]"
    const char* code = text && PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (code == nullptr) return -1;
    const std::string_view described(code);
    const std::size_t open = described.find('[');
    const std::string_view unit_text =
        open == std::string_view::npos ? std::string_view() : described.substr(open + 1, described.size() - open - 2);
    constexpr std::pair<std::string_view, Unit> units[] = {{"s", Unit::Seconds},      {"ms", Unit::Milliseconds},
                                                           {"us", Unit::Microseconds}, {"ns", Unit::Nanoseconds},
                                                           {"D", Unit::Days}};
    for (const auto& [known, known_unit] : units) {
        if (unit_text != known) continue;
        unit = known_unit;
        // The int64 view reinterprets the same eight bytes, so each value is a count of the unit
        // since the epoch.
        as_integers = Ref::steal(PyObject_CallMethod(item, "view", "s", "int64"));
        return as_integers ? 1 : -1;
    }
    // Any other unit NumPy has, such as "h", is refused and names the unit it found.
    column_refused(PyExc_TypeError, name,
                   "datetime64" + (unit_text.empty() ? std::string() : "[" + std::string(unit_text) + "]") +
                       " is read in s, ms, us, ns or days; convert it first, with .astype(\"datetime64[s]\") for one");
    return -1;
}

// Maps a buffer-protocol struct format to a Storage. With no format the buffer is unsigned bytes,
// hence "B". A leading '@' or '=' is native order; '<' is accepted only on a little-endian host,
// and '>' or '!' only on a big-endian one. Example: "<d" with itemsize 8 on a little-endian host
// gives F64.
bool storage_of_buffer(const Py_buffer& view, Storage& out) {
    std::string_view format = view.format ? view.format : "B";
    if (!format.empty() && std::string_view("@=<>!").find(format[0]) != std::string_view::npos) {
        const bool big = format[0] == '>' || format[0] == '!';
        if (big != (std::endian::native == std::endian::big) && format[0] != '@' && format[0] != '=') return false;
        format.remove_prefix(1);
    }
    // Exactly one code must remain, so "2d" or a struct format is refused.
    if (format.size() != 1) return false;
    const char code = format[0];
    struct Float {
        char code;
        Py_ssize_t size;
        Storage storage;
    };
    // A float code is taken only with its expected size.
    for (const Float candidate : {Float{'d', 8, Storage::F64}, Float{'f', 4, Storage::F32}, Float{'e', 2, Storage::F16}}) {
        if (code == candidate.code && view.itemsize == candidate.size) {
            out = candidate.storage;
            return true;
        }
    }
    // Any other code, such as '?', 'n' or 'N', is refused.
    if (std::string_view("bBhHiIlLqQ").find(code) == std::string_view::npos) return false;
    const bool is_unsigned = code == 'B' || code == 'H' || code == 'I' || code == 'L' || code == 'Q';
    // 'l' has 4 bytes on some platforms and 8 on others, so the item size decides the width, not
    // the code.
    switch (view.itemsize) {  // by width, whatever the platform's sizes of the C types the codes name
        case 1: out = is_unsigned ? Storage::U8 : Storage::I8; return true;
        case 2: out = is_unsigned ? Storage::U16 : Storage::I16; return true;
        case 4: out = is_unsigned ? Storage::U32 : Storage::I32; return true;
        case 8: out = is_unsigned ? Storage::U64 : Storage::I64; return true;
        default: return false;
    }
}

bool column_refused(PyObject* type, const std::string& column, const std::string& what) {
    PyErr_Format(type, "column '%s': %s", column.c_str(), what.c_str());
    return false;
}

// Builds a single chunk from the mapping, looking up field w under request.names[w], and fails
// with an exception set on the first column it refuses.
bool read_buffers(PyObject* data, const Request& request, Table& table) {
    Chunk chunk;
    const std::string* first = nullptr;
    for (std::size_t w = 0; w < kavno::bars::field_count; ++w) {
        const auto field = static_cast<BarField>(w);
        const std::string& name = request.names[w];
        Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (!key) return false;
        Ref item = Ref::steal(PyObject_GetItem(data, key.get()));
        if (!item) {
            // Only KeyError counts as a missing column; any other error from the mapping is passed
            // on.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
            PyErr_Clear();
            // These three fields may be absent; their columns stay not present in the chunk.
            if (field == BarField::CloseTime || field == BarField::Amount || field == BarField::Trades) continue;
            Ref keys = Ref::steal(PyMapping_Keys(data));
            Ref shown = keys ? Ref::steal(PyObject_Repr(keys.get())) : Ref();
            const char* listed = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
            // Listing the keys is best effort: any error from it is dropped, and "?" is shown
            // instead.
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError,
                         "candles(): the data has no column '%s' (its columns: %.400s); name the columns of other "
                         "names with columns={'%s': ...}",
                         name.c_str(), listed ? listed : "?", kavno::bars::field_names[w]);
            return false;
        }
        // Integer times are read in time_unit; a datetime64 column replaces this with its own
        // unit.
        Unit unit = request.integer_unit;
        bool datetime64 = false;
        if (field == BarField::OpenTime || field == BarField::CloseTime) {
            Ref as_integers;
            const int found = datetime64_column(item.get(), name, unit, as_integers);
            if (found < 0) return false;
            if (found > 0) {
                // The buffer is then taken from the int64 view, not from the datetime64 array.
                item = std::move(as_integers);
                datetime64 = true;
            }
        }
        Py_buffer view;
        // Strides are requested so that non-contiguous arrays are accepted; the format is
        // requested so that the storage can be decided.
        if (PyObject_GetBuffer(item.get(), &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
            // Only "this object has no buffer" is rephrased; any other failure is the object's own.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
            // The original TypeError becomes the __cause__ of the clearer one raised below.
            Ref cause = Ref::steal(PyErr_GetRaisedException());
            column_refused(PyExc_TypeError, name,
                           "a one-dimensional buffer of numbers (a NumPy array, for example) expected, not " +
                               std::string(Py_TYPE(item.get())->tp_name) +
                               "");
            PyObject* raised = PyErr_GetRaisedException();
            PyException_SetCause(raised, cause.release());
            PyErr_SetRaisedException(raised);
            return false;
        }
        // Held before any check, so each return below still has the buffer released by the table's
        // destructor.
        table.buffers.push_back(view);  // owned from here on, released once by the table
        Column column;
        if (view.ndim != 1) return column_refused(PyExc_TypeError, name, "the buffer is not one-dimensional");
        if (!storage_of_buffer(view, column.storage)) {
            return column_refused(PyExc_TypeError, name,
                                  std::string("a buffer of numbers expected, found format '") +
                                      (view.format ? view.format : "B") + "'");
        }
        if (Outcome problem = check_buffer_storage(field, name, column.storage)) return raise(*problem);
        // With ndim 1 and strides requested, shape holds one entry.
        const std::int64_t rows = view.shape[0];
        // The first column found fixes the row count. Example: open with 100 rows and then high
        // with 99 gives "column 'high': 99 rows where column 'open' has 100".
        if (first == nullptr) {
            first = &name;
            chunk.rows = rows;
        } else if (rows != chunk.rows) {
            return column_refused(PyExc_ValueError, name,
                                  std::to_string(rows) + " rows where column '" + *first + "' has " +
                                      std::to_string(chunk.rows));
        }
        column.unit = unit;
        column.typed_time = datetime64;  // its unit is its type's, not time_unit's
        // Without strides the items are contiguous, one itemsize apart.
        column.stride = view.strides ? view.strides[0] : view.itemsize;
        column.values = static_cast<const std::byte*>(view.buf);
        if (datetime64) {
            for (std::int64_t row = 0; row < rows; ++row) {
                // NumPy stores NaT as the smallest int64.
                if (column.integer(row) == std::numeric_limits<std::int64_t>::min()) {
                    PyErr_Format(PyExc_ValueError,
                                 "column '%s', row %lld: NaT (not a time); drop or fill such rows before reading them",
                                 name.c_str(), static_cast<long long>(row));
                    return false;
                }
            }
        }
        // Shared without a copy only when the view is read-only and its memory ends in a bytes
        // object; an empty column is never copied.
        if (rows > 0 && !(view.readonly && owned_by_bytes(view.obj))) {
            // Anyone holding the memory could write into it after the checks (a read-only view of a writable array,
            // a pickle's out-of-band buffer the caller keeps): the series keeps a copy of its own.
            const std::int64_t size = size_of(column.storage);
            auto copy = std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[static_cast<std::size_t>(rows * size)]);
            if (!copy) {
                PyErr_NoMemory();
                return false;
            }
            // A contiguous column is copied in one piece; any other stride, negative included, is
            // gathered row by row into a contiguous copy.
            if (column.stride == size) {
                std::memcpy(copy.get(), column.values, static_cast<std::size_t>(rows * size));
            } else {
                for (std::int64_t row = 0; row < rows; ++row) {
                    std::memcpy(copy.get() + row * size, column.values + row * column.stride, static_cast<std::size_t>(size));
                }
            }
            column.values = copy.get();
            column.stride = size;
            // The table owns the copy, so values stays valid for as long as the table lives.
            table.copies.push_back(std::move(copy));
        }
        column.present = true;
        chunk.columns[w] = column;
    }
    // The chunk is added only after every field has passed its checks.
    table.add(chunk);
    return true;
}

// --- CSV ------------------------------------------------------------------------------------------------------

bool read_csv(PyObject* path, const Request& request, Table& table) {
    PyObject* converted = nullptr;
    // On success converted holds a new bytes reference, which encoded takes over.
    if (!PyUnicode_FSConverter(path, &converted)) return false;  // str, bytes or os.PathLike, as open() takes
    Ref encoded = Ref::steal(converted);
    const std::string file(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    // 1 << 15 gives 32768 bars per block.
    constexpr std::int64_t block_bars = 1 << 15;  // 1.5 MB
    // Starting full makes the first bar allocate the first block.
    std::int64_t in_block = block_bars;
    try {
        // The reader is passed one more than request.close_after_ms, along with the high/low
        // check, and hands over each bar through the callback.
        kavno::bars::read_csv_bars(file, request.close_after_ms + 1, request.check_high_low,
                                   [&](const kavno::bars::CsvBar& bar) {
                                       if (in_block == block_bars) {
                                           // The block is left uninitialised; only the first
                                           // in_block slots of the last block are written, and
                                           // only those are read.
                                           table.csv.push_back(std::make_unique_for_overwrite<kavno::bars::CsvBar[]>(block_bars));
                                           in_block = 0;
                                       }
                                       table.csv.back()[static_cast<std::size_t>(in_block++)] = bar;
                                   });
    } catch (const kavno::bars::BadInput& error) {
        // A missing file raises FileNotFoundError, an unreadable one OSError, and anything else
        // the reader refuses raises ValueError.
        PyObject* type = error.kind == kavno::bars::BadInput::Kind::Missing      ? PyExc_FileNotFoundError
                         : error.kind == kavno::bars::BadInput::Kind::Unreadable ? PyExc_OSError
                                                                          : PyExc_ValueError;
        PyErr_SetString(type, error.what());
        return false;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (std::size_t b = 0; b < table.csv.size(); ++b) {
        Chunk chunk;
        // Every block but the last is full; the last holds in_block bars. Example: 70000 bars give
        // chunks of 32768, 32768 and 4464 rows. A file with no bars adds no chunk.
        chunk.rows = b + 1 < table.csv.size() ? block_bars : in_block;
        const auto* base = reinterpret_cast<const std::byte*>(table.csv[b].get());
        auto column = [&](std::size_t offset, Storage storage) {
            // Each column strides by sizeof(CsvBar) across an array of bars, marked present in
            // milliseconds; close time, amount and trades stay absent.
            return Column{base + offset, static_cast<std::int64_t>(sizeof(kavno::bars::CsvBar)), storage,
                          Unit::Milliseconds, true};
        };
        chunk[BarField::OpenTime] = column(offsetof(kavno::bars::CsvBar, open_ms), Storage::I64);
        chunk[BarField::Open] = column(offsetof(kavno::bars::CsvBar, open), Storage::F64);
        chunk[BarField::High] = column(offsetof(kavno::bars::CsvBar, high), Storage::F64);
        chunk[BarField::Low] = column(offsetof(kavno::bars::CsvBar, low), Storage::F64);
        chunk[BarField::Close] = column(offsetof(kavno::bars::CsvBar, close), Storage::F64);
        chunk[BarField::Volume] = column(offsetof(kavno::bars::CsvBar, volume), Storage::F64);
        table.add(chunk);
    }
    table.rows_checked = true;  // every bar, and each after the one before, as it was read
    return true;
}

// What data that is none of the kinds candles() reads needs, said as a hint.
bool refuse_data(PyObject* data) {
    Ref attribute;
    std::string hint;
    // Checked in order: a list or tuple first, then a collect attribute, then to_arrow; an error
    // from a lookup is passed on instead of the TypeError.
    if (PyList_Check(data) || PyTuple_Check(data)) {
        hint = "; candles() reads columns, not rows: give a pyarrow Table, a DataFrame or a dict of NumPy arrays";
    } else if (const int lazy = optional_attribute(data, "collect", attribute); lazy != 0) {
        if (lazy < 0) return false;
        hint = "; a lazy query (a polars LazyFrame, for example) holds no data until collected: pass data.collect()";
    } else if (const int convertible = optional_attribute(data, "to_arrow", attribute); convertible != 0) {
        if (convertible < 0) return false;
        hint = "; pass data.to_arrow()";
    }
    PyErr_Format(PyExc_TypeError,
                 "candles(): the data must speak the Arrow PyCapsule interface (__arrow_c_stream__ or "
                 "__arrow_c_array__), map column names to one-dimensional buffers, or be the path of a CSV file, not "
                 "%.200s%s",
                 Py_TYPE(data)->tp_name, hint.c_str());
    return false;
}

}  // namespace

// Always false, so a caller can return it directly; a Type problem raises TypeError and any other
// kind raises ValueError.
bool raise(const Problem& problem) {
    PyErr_SetString(problem.kind == Problem::Kind::Type ? PyExc_TypeError : PyExc_ValueError, problem.message.c_str());
    return false;
}

Table::~Table() {
    // Arrays whose release is null, such as those read_batch never reached, are skipped by
    // release.
    for (ArrowArray& array : arrays) release(array);
    for (Py_buffer& view : buffers) PyBuffer_Release(&view);
}

bool load_mapping_abc() {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    // The new reference is kept for the life of the process, and read_table's instance check
    // relies on it.
    mapping_abc = abc ? PyObject_GetAttrString(abc.get(), "Mapping") : nullptr;
    return mapping_abc != nullptr;
}

// groups is non-null only when rows are split by instrument; CSV files and mappings are refused
// then. Returns null with an exception set on any failure.
std::shared_ptr<Table> read_table(PyObject* data, const Request& request, Groups* groups) {
    auto table = std::make_shared<Table>();
    Ref method;
    bool read = false;
    // An object that offers both interfaces is read as a stream; -1 leaves the lookup's error set
    // and read false.
    if (const int stream = optional_attribute(data, "__arrow_c_stream__", method); stream != 0) {
        read = stream > 0 && read_stream(method.get(), request, *table, groups);
    } else if (const int array = optional_attribute(data, "__arrow_c_array__", method); array != 0) {
        read = array > 0 && read_array(method.get(), request, *table, groups);
    } else if (const int path = PyUnicode_Check(data) || PyBytes_Check(data)
                                    ? 1
                                    : optional_attribute(data, "__fspath__", method);
               path != 0) {
        if (path < 0) return nullptr;
        if (groups != nullptr) {
            PyErr_SetString(PyExc_TypeError, "candles_by(): a CSV file of bars holds one instrument; use candles()");
            return nullptr;
        }
        read = read_csv(data, request, *table);
    } else if (const int mapping = PyObject_IsInstance(data, mapping_abc); mapping != 0) {
        if (mapping > 0 && groups != nullptr) {
            PyErr_SetString(PyExc_TypeError, "candles_by(): split tables of Arrow data (a pyarrow Table, a DataFrame)");
            return nullptr;
        }
        read = mapping > 0 && read_buffers(data, request, *table);
    } else {
        // refuse_data always returns false, having set the TypeError or passed on a lookup error.
        read = refuse_data(data);
    }
    if (!read) return nullptr;
    return table;
}

}  // namespace feed
