// merge(): the bars of several series in the order they become known, their close times. Bars that close at the
// same instant come in the order the series were given (groups=True: together, one tuple per instant), so that a
// run never depends on how equal times happen to be ordered. No bar is invented for a gap.
#include "merge.hpp"

#include "series.hpp"
#include "boundary/lock.hpp"
#include "boundary/ref.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace feed {

namespace {

PyTypeObject* merge_type = nullptr;

// Where one series stands: its next item, and the chunk and row of that item's bar.
struct Cursor {
    const SeriesObject* series;
    std::int64_t next = 0;
    const Chunk* chunk = nullptr;
    std::int64_t chunk_start = 0;
    std::int64_t close_after_ms = 0;
    std::int64_t within = 0;  // the next item's row in `chunk`
};

// The next bar of each series in one number, its close time in microseconds above the series' place among the
// arguments, so that one comparison orders two bars, ties by the order given; a series that is done is `done`.
using Key = __int128;
constexpr Key done = ~(static_cast<Key>(1) << 127);
Key key_of(std::int64_t close, std::uint32_t source) { return (static_cast<Key>(close) << 32) | source; }
std::int64_t close_of(Key key) { return static_cast<std::int64_t>(key >> 32); }

struct MergeObject {
    PyObject_HEAD
    PyObject* sources;  // the series, a tuple: they live as long as the iterator
    // Constructed in place after the object is allocated, destroyed in merge_dealloc.
    std::vector<Cursor> cursors;
    // A tournament of the series' next bars: keys[s] is series s's, losers[n] the series that lost at node n of a
    // tree whose leaves are the series (as many as the next power of two), winner the smallest. Taking the winner's
    // bar replays only its path: one comparison a level.
    std::vector<Key> keys;
    std::vector<std::uint32_t> losers;
    std::uint32_t winner;
    std::int64_t remaining;
    bool groups;
};

MergeObject* as_merge(PyObject* object) { return reinterpret_cast<MergeObject*>(object); }

// The row of the cursor's next item, its chunk found (consecutive items mostly share one).
std::int64_t locate(Cursor& cursor) {
    const SeriesObject& series = *cursor.series;
    const std::int64_t row = table_row(series, series.start + cursor.next * series.step);
    if (cursor.chunk == nullptr || row < cursor.chunk_start || row >= cursor.chunk_start + cursor.chunk->rows) {
        std::int64_t within = 0;
        cursor.chunk = &series.table->locate(row, within);
        cursor.chunk_start = row - within;
    }
    return row - cursor.chunk_start;
}

// The close time of the cursor's next bar, in microseconds, its row found; false when the series is done.
bool next_close(Cursor& cursor, std::int64_t& close) {
    if (cursor.next >= cursor.series->length) return false;
    cursor.within = locate(cursor);
    const Chunk& chunk = *cursor.chunk;
    const Column& closes = chunk[BarField::CloseTime];
    const Column& source = closes.present ? closes : chunk[BarField::OpenTime];
    if (source.unit == Unit::Milliseconds) {  // most data: the close a sum, in whole milliseconds
        close = (source.integer(cursor.within) + (closes.present ? 0 : cursor.close_after_ms)) * 1000;
    } else {
        chunk.write_field(reinterpret_cast<std::byte*>(&close), BarField::CloseTime, cursor.within,
                          cursor.close_after_ms, 1'000'000);
    }
    return true;
}

// Replays the matches on the path from series `source`'s leaf to the root, after its key changed.
void replay(MergeObject& merge, std::uint32_t source) {
    const std::size_t leaves = merge.losers.size();
    std::uint32_t winning = source;
    for (std::size_t node = (leaves + source) / 2; node > 0; node /= 2) {
        std::uint32_t& loser = merge.losers[node];
        if (merge.keys[loser] < merge.keys[winning]) std::swap(loser, winning);
    }
    merge.winner = winning;
}

// The first round of the tournament over every series' first bar.
void play(MergeObject& merge) {
    const std::size_t leaves = merge.losers.size();
    std::vector<std::uint32_t> winners(2 * leaves);
    for (std::size_t leaf = 0; leaf < leaves; ++leaf) winners[leaves + leaf] = static_cast<std::uint32_t>(leaf);
    for (std::size_t node = leaves - 1; node > 0; --node) {
        const std::uint32_t left = winners[2 * node], right = winners[2 * node + 1];
        const bool left_wins = merge.keys[left] < merge.keys[right];
        winners[node] = left_wins ? left : right;
        merge.losers[node] = left_wins ? right : left;
    }
    merge.winner = winners[leaves > 1 ? 1 : leaves];
}

// A bar taken: its series, chunk and row, for the Candle made outside the critical section.
struct Taken {
    const SeriesObject* series;
    const Chunk* chunk;
    std::int64_t row;
};

// The winner's bar, its series' next bar played in its place.
Taken take(MergeObject& merge) {
    const std::uint32_t source = merge.winner;
    Cursor& cursor = merge.cursors[source];
    const Taken taken{cursor.series, cursor.chunk, cursor.within};
    ++cursor.next;
    --merge.remaining;
    std::int64_t close = 0;
    merge.keys[source] = next_close(cursor, close) ? key_of(close, source) : done;
    replay(merge, source);
    return taken;
}

PyObject* merge_next(PyObject* self) {
    MergeObject& merge = *as_merge(self);
    Taken taken[1];
    std::vector<Taken> group;
    bool any = false;
    // Threads that share one iterator each take bars of their own.
    Py_BEGIN_CRITICAL_SECTION(self);
    if (merge.remaining > 0) {
        any = true;
        if (!merge.groups) {
            taken[0] = take(merge);
        } else {
            const std::int64_t instant = close_of(merge.keys[merge.winner]);
            while (merge.remaining > 0 && close_of(merge.keys[merge.winner]) == instant) group.push_back(take(merge));
        }
    }
    Py_END_CRITICAL_SECTION();
    if (!any) return nullptr;  // exhausted, no exception: StopIteration
    if (!merge.groups) return candle_of(*taken[0].series, *taken[0].chunk, taken[0].row);
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(group.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < group.size(); ++i) {
        PyObject* candle = candle_of(*group[i].series, *group[i].chunk, group[i].row);
        if (candle == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), candle);
    }
    return tuple.release();
}

PyObject* merge_length_hint(PyObject* self, PyObject*) {
    MergeObject& merge = *as_merge(self);
    std::int64_t remaining = 0;
    Py_BEGIN_CRITICAL_SECTION(self);
    remaining = merge.remaining;
    Py_END_CRITICAL_SECTION();
    return PyLong_FromLongLong(remaining);  // bars; with groups, at most this many tuples
}

int merge_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_merge(self)->sources);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int merge_clear(PyObject* self) {
    Py_CLEAR(as_merge(self)->sources);
    return 0;
}

void merge_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    MergeObject& merge = *as_merge(self);
    Py_CLEAR(merge.sources);
    merge.cursors.~vector();
    merge.keys.~vector();
    merge.losers.~vector();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef merge_methods[] = {
    {"__length_hint__", kavno::method_entry<merge_length_hint>(), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot merge_slots[] = {
    {Py_tp_doc, const_cast<char*>("The bars of several series in order of close time: what merge() returns.")},
    {Py_tp_dealloc, kavno::slot_entry<merge_dealloc>()},
    {Py_tp_traverse, reinterpret_cast<void*>(merge_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(merge_clear)},
    {Py_tp_iter, kavno::slot_entry<PyObject_SelfIter>()},
    {Py_tp_iternext, kavno::slot_entry<merge_next>()},
    {Py_tp_methods, merge_methods},
    {0, nullptr},
};

PyType_Spec merge_spec = {"kavno_feed.Merge", sizeof(MergeObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                              Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          merge_slots};

// groups=: the one keyword merge() takes.
bool read_groups(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool& groups) {
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_CompareWithASCIIString(name, "groups") != 0) {
            PyErr_Format(PyExc_TypeError, "merge() got an unexpected keyword argument '%U'", name);
            return false;
        }
        const int truth = PyObject_IsTrue(args[nargs + k]);
        if (truth < 0) return false;
        groups = truth == 1;
    }
    return true;
}

}  // namespace

PyObject* merge(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    bool groups = false;
    if (!read_groups(args, nargs, kwnames, groups)) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        if (!is_series(args[i])) {
            PyErr_Format(PyExc_TypeError, "merge(): argument %zd is %.200s, not a CandleSeries", i + 1,
                         Py_TYPE(args[i])->tp_name);
            return nullptr;
        }
        const SeriesObject& series = *as_series(args[i]);
        if (series.step < 0 && series.length > 1) {
            PyErr_Format(PyExc_ValueError,
                         "merge(): argument %zd is a reversed view, whose bars fall in time; merge() takes series "
                         "that rise",
                         i + 1);
            return nullptr;
        }
    }
    Ref sources = Ref::steal(PyTuple_New(nargs));
    if (!sources) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(sources.get(), i, Py_NewRef(args[i]));
    auto* merge = PyObject_GC_New(MergeObject, merge_type);
    if (merge == nullptr) return nullptr;
    merge->sources = sources.release();
    new (&merge->cursors) std::vector<Cursor>();
    new (&merge->keys) std::vector<Key>();
    new (&merge->losers) std::vector<std::uint32_t>();
    merge->winner = 0;
    merge->remaining = 0;
    merge->groups = groups;
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(merge));
    try {
        std::size_t leaves = 1;
        while (leaves < static_cast<std::size_t>(nargs)) leaves *= 2;
        merge->cursors.reserve(static_cast<std::size_t>(nargs));
        merge->keys.assign(leaves, done);  // leaves without a series never win
        merge->losers.assign(leaves, 0);
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            const SeriesObject& series = *as_series(args[i]);
            merge->cursors.push_back(Cursor{&series, 0, nullptr, 0, interval_milliseconds(series.interval) - 1});
            merge->remaining += series.length;
            if (std::int64_t close = 0; next_close(merge->cursors.back(), close)) {
                merge->keys[static_cast<std::size_t>(i)] = key_of(close, static_cast<std::uint32_t>(i));
            }
        }
        play(*merge);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyObject_GC_Track(result.get());
    return result.release();
}

bool add_merge_type(PyObject* module) {
    merge_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &merge_spec, nullptr));
    return merge_type != nullptr;
}

}  // namespace feed
