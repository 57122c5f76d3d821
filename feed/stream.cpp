// stream(): an Arrow stream's bars as Candles, one batch in memory at a time. Each batch is read and checked when
// the bar before it has been taken: every bar by the bar rules, and each instrument's first bar of a batch after
// its last bar of the batch before, so the rules hold across batch boundaries. A fault is raised by next(), naming
// the row as the whole stream counts it, and ends the stream.
#include "stream.hpp"

#include "series.hpp"
#include "boundary/lock.hpp"
#include "boundary/ref.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace feed {

namespace {

PyTypeObject* stream_type = nullptr;

// What a stream holds, apart from its object so that its construction can fail cleanly.
struct State {
    BatchStream source;
    Request request;
    std::shared_ptr<Table> batch;  // the batch being taken, with its groups
    Groups groups;
    std::vector<std::uint32_t> instrument_of_group;  // each group of the batch among the instruments
    std::int64_t next_row = 0;
    std::int64_t rows_before = 0;  // of the batches before this one
    // One empty series an instrument (strong), for the code, kind and interval its Candles carry; and each
    // instrument's last close so far.
    std::vector<PyObject*> instruments;
    std::unordered_map<std::string, std::uint32_t> instrument_index;
    std::vector<Carried> carried;
    kavno::TradeKind kind{};
    kavno::CandleInterval interval{};
    bool done = false;
    // With the GIL a Candle is made from the batch where it lies: making it may run a collection, and a finalizer
    // may take bars of this stream and move it to its next batch, so a batch left while Candles are being made
    // waits here until none is.
    int making = 0;
    std::vector<std::shared_ptr<Table>> retired;

    explicit State(const Request& given) : request(given) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        for (PyObject* instrument : instruments) Py_DECREF(instrument);
    }
};

struct StreamObject {
    PyObject_HEAD
    State* state;  // owned
};

State& state_of(PyObject* object) { return *reinterpret_cast<StreamObject*>(object)->state; }

// The instrument of a key first met: an empty series carrying its code.
bool add_instrument(State& stream, const std::string& code) {
    PyObject* series = new_series(std::make_shared<Table>(), nullptr, code, stream.kind, stream.interval,
                                  stream.request.check_high_low);
    if (series == nullptr) return false;
    stream.instrument_index.emplace(code, static_cast<std::uint32_t>(stream.instruments.size()));
    stream.instruments.push_back(series);
    stream.carried.push_back(Carried{});
    return true;
}

// Reads and checks the next batch that has rows: 1, or 0 at the end, -1 with the exception set.
int load(State& stream) {
    const bool by = !stream.request.by.empty();
    for (;;) {
        auto table = std::make_shared<Table>();
        table->shown_from = stream.rows_before;
        Groups groups;
        const int read = stream.source.next(*table, stream.request, by ? &groups : nullptr);
        if (read <= 0) return read;
        if (table->rows == 0) continue;
        std::vector<std::uint32_t> instrument_of_group;
        std::vector<Carried> carried;
        if (by) {
            for (const Groups::Group& group : groups.groups) {
                auto found = stream.instrument_index.find(group.text);
                if (found == stream.instrument_index.end()) {
                    if (groups.kind == Groups::KeyKind::Text && !kavno::is_utf8(group.text)) {
                        PyErr_Format(PyExc_ValueError, "column '%s': a value is not valid UTF-8", stream.request.by.c_str());
                        return -1;
                    }
                    if (!add_instrument(stream, group.text)) return -1;
                    found = stream.instrument_index.find(group.text);
                }
                instrument_of_group.push_back(found->second);
                carried.push_back(stream.carried[found->second]);
            }
        } else {
            carried.push_back(stream.carried[0]);
        }
        if (Outcome problem = check_batch(*table, stream.request, by ? &groups : nullptr, carried)) {
            return raise(*problem), -1;
        }
        for (std::size_t g = 0; g < carried.size(); ++g) stream.carried[by ? instrument_of_group[g] : 0] = carried[g];
        stream.rows_before += table->rows;
        if (stream.batch && stream.making > 0) stream.retired.push_back(std::move(stream.batch));
        stream.batch = std::move(table);
        stream.groups = std::move(groups);
        stream.instrument_of_group = std::move(instrument_of_group);
        stream.next_row = 0;
        return 1;
    }
}

PyObject* stream_next(PyObject* self) {
    State& stream = state_of(self);
#ifdef Py_GIL_DISABLED
    std::shared_ptr<Table> batch;  // another thread may move on to the next batch while this Candle is made
#endif
    const Chunk* chunk = nullptr;
    std::int64_t within = 0;
    PyObject* instrument = nullptr;  // lives as long as the stream
    bool failed = false;
    // Threads that share one stream each take bars of their own; a batch is read by one of them.
    Py_BEGIN_CRITICAL_SECTION(self);
    while (!stream.done && (!stream.batch || stream.next_row >= stream.batch->rows)) {
        int loaded = -1;
        try {
            loaded = load(stream);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        if (loaded <= 0) {
            stream.done = true;  // at the end, or at a fault: nothing after it is taken
            if (stream.batch && stream.making > 0) stream.retired.push_back(std::move(stream.batch));
            stream.batch.reset();
            failed = loaded < 0;
        }
    }
    if (!stream.done) {
        const std::int64_t row = stream.next_row++;
#ifdef Py_GIL_DISABLED
        batch = stream.batch;
#endif
        chunk = &stream.batch->locate(row, within);
        const std::size_t instrument_at =
            stream.request.by.empty() ? 0 : stream.instrument_of_group[stream.groups.row_groups[static_cast<std::size_t>(row)]];
        instrument = stream.instruments[instrument_at];
    }
    Py_END_CRITICAL_SECTION();
    if (failed || instrument == nullptr) return nullptr;  // the fault raised, or StopIteration
#ifdef Py_GIL_DISABLED
    return candle_of(*as_series(instrument), *chunk, within);
#else
    ++stream.making;
    PyObject* candle = candle_of(*as_series(instrument), *chunk, within);
    if (--stream.making == 0 && !stream.retired.empty()) stream.retired.clear();
    return candle;
#endif
}

void stream_dealloc(PyObject* self) {
    delete reinterpret_cast<StreamObject*>(self)->state;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("The bars of an Arrow stream, a batch at a time: what stream() returns.")},
    {Py_tp_dealloc, kavno::slot_entry<stream_dealloc>()},
    {Py_tp_iter, kavno::slot_entry<PyObject_SelfIter>()},
    {Py_tp_iternext, kavno::slot_entry<stream_next>()},
    {0, nullptr},
};

PyType_Spec stream_spec = {"kavno_feed.Stream", sizeof(StreamObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           stream_slots};

}  // namespace

PyObject* new_stream(PyObject* data, const Request& request, std::string_view code, kavno::TradeKind kind,
                     kavno::CandleInterval interval) {
    auto* stream = reinterpret_cast<StreamObject*>(stream_type->tp_alloc(stream_type, 0));
    if (stream == nullptr) return nullptr;
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(stream));  // its state is null until made: nothing to free
    try {
        stream->state = new State(request);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    State& state = *stream->state;
    state.kind = kind;
    state.interval = interval;
    if (!state.source.open(data, state.request)) return nullptr;
    try {
        if (request.by.empty() && !add_instrument(state, std::string(code))) return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return result.release();
}

bool add_stream_type(PyObject* module) {
    stream_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &stream_spec, nullptr));
    return stream_type != nullptr;
}

}  // namespace feed
