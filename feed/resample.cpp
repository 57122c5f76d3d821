// Resampling: buckets of the coarser interval aligned to its multiples since the epoch in UTC (days at 00:00 UTC),
// each bar of the result made of the bars that open in its bucket: the open of the first, the highest high and
// the lowest low, the close of the last, volume, amount and trades summed; its close time the bucket's end less a
// millisecond. A bucket without bars gives no bar, one with gaps is made of the bars it has. The last bucket,
// when the series ends before that bucket does (a live feed's bar still open), is left out unless partial=True:
// a coarser bar must not be seen before it has closed.
#include "resample.hpp"

#include "series.hpp"
#include "boundary/ref.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace feed {

namespace {

constexpr std::int64_t per_second = 1'000'000;  // the result's times, in microseconds as the source may hold them

std::int64_t floor_to(std::int64_t value, std::int64_t unit) {
    const std::int64_t quotient = value / unit;
    return (quotient - (value % unit < 0 ? 1 : 0)) * unit;
}

// The result's columns as they are filled, one slot a bar.
struct Filled {
    std::vector<std::int64_t> open_time, close_time, trades;
    std::vector<double> open, high, low, close, volume, amount;
};

bool read_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, kavno::CandleInterval& interval,
                    bool& partial) {
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* target = nargs >= 1 ? args[0] : nullptr;
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "resample() takes 1 positional argument (interval) but %zd were given", nargs);
        return false;
    }
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        if (PyUnicode_CompareWithASCIIString(name, "partial") == 0) {
            const int truth = PyObject_IsTrue(value);
            if (truth < 0) return false;
            partial = truth == 1;
        } else if (PyUnicode_CompareWithASCIIString(name, "interval") == 0 && target == nullptr) {
            target = value;
        } else {
            PyErr_Format(PyExc_TypeError, "resample() got an unexpected keyword argument '%U'", name);
            return false;
        }
    }
    if (target == nullptr) {
        PyErr_SetString(PyExc_TypeError, "resample() missing required argument 'interval'");
        return false;
    }
    return as_enum({"resample", "interval"}, target, interval);
}

}  // namespace

PyObject* series_resample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const SeriesObject& series = *as_series(self);
    kavno::CandleInterval target{};
    bool partial = false;
    if (!read_arguments(args, nargs, kwnames, target, partial)) return nullptr;
    const std::int64_t source_ms = interval_milliseconds(series.interval);
    const std::int64_t target_ms = interval_milliseconds(target);
    if (target_ms <= source_ms) {
        PyErr_Format(PyExc_ValueError,
                     "resample(): the interval must be coarser than the series' (%lld ms), not %lld ms",
                     static_cast<long long>(source_ms), static_cast<long long>(target_ms));
        return nullptr;
    }
    if (series.step < 0 && series.length > 1) {
        PyErr_SetString(PyExc_ValueError, "resample(): the series is a reversed view, whose bars fall in time; "
                                          "resample the series and reverse the result");
        return nullptr;
    }
    const std::int64_t close_after = source_ms - 1;
    Filled out;
    // Buckets are found in the open times' own unit where it is a count of one (no conversion a row), else in
    // microseconds; either way a new bucket is computed only when a bar leaves the current one.
    constexpr std::int64_t per_second_of[] = {1, 1'000, 1'000'000, 1'000'000'000};
    std::int64_t bucket_start = 0, bucket_end = 0;
    try {
        for (std::int64_t item = 0; item < series.length; ++item) {
            std::int64_t within = 0;
            const Chunk& chunk = series.table->locate(table_row(series, series.start + item * series.step), within);
            const Column& opens = chunk[BarField::OpenTime];
            const bool native = opens.storage == Storage::I64 && opens.unit != Unit::Days;
            const std::int64_t units = native ? per_second_of[static_cast<std::size_t>(opens.unit)] : per_second;
            std::int64_t opened = 0;
            if (native) {
                opened = opens.integer(within);
            } else {
                chunk.write_field(reinterpret_cast<std::byte*>(&opened), BarField::OpenTime, within, close_after,
                                  per_second);
            }
            const double high = chunk[BarField::High].number(within), low = chunk[BarField::Low].number(within);
            const double close = chunk[BarField::Close].number(within), volume = chunk[BarField::Volume].number(within);
            const double amount = chunk[BarField::Amount].present ? chunk[BarField::Amount].number(within) : 0.0;
            const std::int64_t trades = chunk[BarField::Trades].present ? chunk[BarField::Trades].integer(within) : 0;
            if (out.open_time.empty() || opened < bucket_start || opened >= bucket_end) {
                const std::int64_t size = target_ms * units / 1000;  // whole seconds of every interval
                bucket_start = floor_to(opened, size);
                bucket_end = bucket_start + size;
                const std::int64_t start = units >= per_second ? bucket_start / (units / per_second)
                                                               : bucket_start * (per_second / units);
                out.open_time.push_back(start);
                out.close_time.push_back(start + target_ms * 1000 - 1000);
                out.open.push_back(chunk[BarField::Open].number(within));
                out.high.push_back(high);
                out.low.push_back(low);
                out.close.push_back(close);
                out.volume.push_back(volume);
                out.amount.push_back(amount);
                out.trades.push_back(trades);
                continue;
            }
            out.high.back() = std::max(out.high.back(), high);
            out.low.back() = std::min(out.low.back(), low);
            out.close.back() = close;
            out.volume.back() += volume;
            out.amount.back() += amount;
            if (__builtin_add_overflow(out.trades.back(), trades, &out.trades.back())) {
                PyErr_SetString(PyExc_OverflowError, "resample(): a bar's trades add up beyond 64 signed bits");
                return nullptr;
            }
        }
        // The last bucket is whole only once a bar closing with it has been read.
        if (!partial && !out.close_time.empty()) {
            std::int64_t within = 0, last_close = 0;
            const Chunk& chunk =
                series.table->locate(table_row(series, series.start + (series.length - 1) * series.step), within);
            chunk.write_field(reinterpret_cast<std::byte*>(&last_close), BarField::CloseTime, within, close_after,
                              per_second);
            if (last_close < out.close_time.back()) {
                for (auto* column : {&out.open_time, &out.close_time, &out.trades}) column->pop_back();
                for (auto* column : {&out.open, &out.high, &out.low, &out.close, &out.volume, &out.amount}) {
                    column->pop_back();
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // The result owns its columns, checked by the rules of every series.
    auto table = std::make_shared<Table>();
    const std::int64_t rows = static_cast<std::int64_t>(out.open_time.size());
    Chunk chunk;
    chunk.rows = rows;
    auto keep = [&](const auto& values, BarField field, Storage storage) {
        auto copy = std::unique_ptr<std::byte[]>(new std::byte[static_cast<std::size_t>(std::max<std::int64_t>(rows, 1)) * 8]);
        if (rows > 0) std::memcpy(copy.get(), values.data(), static_cast<std::size_t>(rows) * 8);  // none: data() may be null
        Column column;
        column.values = copy.get();
        column.stride = 8;
        column.storage = storage;
        column.unit = Unit::Microseconds;
        column.present = true;
        column.typed_time = true;
        chunk[field] = column;
        table->copies.push_back(std::move(copy));
    };
    try {
        keep(out.open_time, BarField::OpenTime, Storage::I64);
        keep(out.close_time, BarField::CloseTime, Storage::I64);
        keep(out.open, BarField::Open, Storage::F64);
        keep(out.high, BarField::High, Storage::F64);
        keep(out.low, BarField::Low, Storage::F64);
        keep(out.close, BarField::Close, Storage::F64);
        keep(out.volume, BarField::Volume, Storage::F64);
        keep(out.amount, BarField::Amount, Storage::F64);
        keep(out.trades, BarField::Trades, Storage::I64);
        table->add(chunk);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Request request;
    request.close_after_ms = target_ms - 1;
    request.check_high_low = series.high_low_checked;
    if (Outcome problem = check_rows(*table, request)) return raise(*problem), nullptr;
    return new_series(std::move(table), nullptr, series.code, series.kind, target, series.high_low_checked);
}

}  // namespace feed
