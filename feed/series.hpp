// CandleSeries: an immutable sequence of candles over columns, and its iterator. What the rest of kavno_feed needs
// of a series: its object, and the ways to make one (candles() and candles_by() in candles.cpp, unpickling in
// pickling.cpp).
#pragma once

#include "arguments.hpp"
#include "columns.hpp"

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace feed {

struct SeriesObject {
    PyObject_HEAD
    // Constructed in place after the object is allocated, destroyed in series_dealloc.
    std::shared_ptr<const Table> table;
    // For one instrument of a split table: the table row of each of its bars; null when the series' rows are the
    // table's own.
    std::shared_ptr<const std::vector<std::int64_t>> rows;
    std::string code;
    kavno::TextView code_text;  // `code`, checked once for every record made from the series
    kavno::TradeKind kind;
    kavno::CandleInterval interval;
    std::int64_t start;   // the table row of item 0
    std::int64_t length;  // items
    std::int64_t step;    // table rows from one item to the next (negative for reversed slices)
    bool high_low_checked;  // low and high bound open and close in every bar (not when made with check_high_low=False)
};

inline SeriesObject* as_series(PyObject* object) { return reinterpret_cast<SeriesObject*>(object); }

// The table row of a position among the rows the series counts in.
inline std::int64_t table_row(const SeriesObject& series, std::int64_t position) {
    return series.rows ? (*series.rows)[static_cast<std::size_t>(position)] : position;
}

// Creates CandleSeries and its iterator type and adds CandleSeries to the module.
bool add_series_types(PyObject* module);

bool is_series(PyObject* object);

// The Candle of a chunk's row, as a series of these bars gives it.
PyObject* candle_of(const SeriesObject& series, const Chunk& chunk, std::int64_t row);

// A series over every row of `table`, or (for one instrument of a split table) over the table rows `rows` lists.
PyObject* new_series(std::shared_ptr<const Table> table, std::shared_ptr<const std::vector<std::int64_t>> rows,
                     std::string_view code, kavno::TradeKind kind, kavno::CandleInterval interval,
                     bool high_low_checked);

// A view of `of`: `length` items from its table row position `start`, `step` positions apart.
PyObject* make_view(const SeriesObject& of, std::int64_t start, std::int64_t length, std::int64_t step);

}  // namespace feed
