// The Arrow export of a series. Every structure handed out owns what it points at through its private data, so
// that a consumer may release a child on its own (the C data interface allows it) and release callbacks may come
// from any thread, with or without the GIL: the last one that drops the series' table takes the GIL to do it.
#include "export.hpp"

#include "arrow.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace feed {

constexpr std::int64_t batch_rows = 65'536;  // rows of a batch that gathers rows from all over the table

// --- schemas ---------------------------------------------------------------------------------------------------

namespace {

// Arrow's metadata: an int32 count, then each key and value as an int32 length and its bytes.
std::string metadata_of(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    auto put = [&out](std::int32_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
    put(static_cast<std::int32_t>(pairs.size()));
    for (const auto& [key, value] : pairs) {
        put(static_cast<std::int32_t>(key.size()));
        out.append(key);
        put(static_cast<std::int32_t>(value.size()));
        out.append(value);
    }
    return out;
}

const char* member_name(kavno::EnumerationId which, std::uint8_t value) {
    return kavno::enumerations[static_cast<std::size_t>(which)].members[value];
}

void fill_series_schema(ArrowSchema& out, const SeriesRows& series) {
    fill_schema(out, "+s", "",
                metadata_of({{"kavno.code", series.code},
                             {"kavno.interval",
                              member_name(kavno::EnumerationId::CandleInterval, static_cast<std::uint8_t>(series.interval))},
                             {"kavno.kind", member_name(kavno::EnumerationId::TradeKind, static_cast<std::uint8_t>(series.kind))}}),
                kavno::bars::field_count);
    auto* data = static_cast<SchemaData*>(out.private_data);
    for (std::size_t f = 0; f < kavno::bars::field_count; ++f) {
        const auto field = static_cast<BarField>(f);
        const char* format = field == BarField::OpenTime || field == BarField::CloseTime ? "tsm:UTC"
                             : field == BarField::Trades                                ? "l"
                                                                                        : "g";
        fill_schema(data->children_storage[f], format, kavno::bars::field_names[f], "", 0);
    }
}

// --- arrays ----------------------------------------------------------------------------------------------------

// Where the rows of a batch lie: `count` rows from row `first` of one chunk, or table rows gathered one by one.
struct Piece {
    const Columns* columns = nullptr;
    const Chunk* chunk = nullptr;  // contiguous rows of one chunk
    std::int64_t first = 0;
    std::vector<std::int64_t> table_rows;  // otherwise
    std::int64_t count = 0;

    template <class Read>
    void each(Read&& read) const {
        if (chunk != nullptr) {
            for (std::int64_t i = 0; i < count; ++i) read(i, *chunk, first + i);
            return;
        }
        const Chunk* at = nullptr;
        std::int64_t chunk_start = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t row = table_rows[static_cast<std::size_t>(i)];
            if (at == nullptr || row < chunk_start || row >= chunk_start + at->rows) {
                std::int64_t within = 0;
                at = &columns->locate(row, within);
                chunk_start = row - within;
            }
            read(i, *at, row - chunk_start);
        }
    }
};

// One child column of a batch: the series' own buffer where it already has Arrow's layout, a new one otherwise.
void fill_column(ArrowArray& out, const SeriesRows& series, const Piece& piece, BarField field) {
    ArrayData* data = fill_array(out, piece.count, 2, 0);
    const bool time = field == BarField::OpenTime || field == BarField::CloseTime;
    const Column* source = piece.chunk ? &(*piece.chunk)[field] : nullptr;
    const bool borrowable =
        source != nullptr && source->present && source->stride == 8 &&
        (time ? source->storage == Storage::I64 && source->unit == Unit::Milliseconds
              : field == BarField::Trades ? source->storage == Storage::I64 : source->storage == Storage::F64);
    if (borrowable) {
        data->keep = series.table;
        data->buffers[1] = source->values;
        out.offset = piece.first;
        return;
    }
    const auto bytes = static_cast<std::size_t>(std::max<std::int64_t>(piece.count, 1) * 8);
    const bool absent = piece.chunk != nullptr && !(*piece.chunk)[field].present && !time;
    if (absent) {  // an amount or trades the source has not: zeros
        data->owned.push_back(allocate(bytes, true));
        data->buffers[1] = data->owned.back().get();
        return;
    }
    Memory made = allocate(bytes, false);  // every element is written below
    std::byte* into = made.get();
    const std::int64_t close_after = interval_milliseconds(series.interval) - 1;
    if (piece.chunk != nullptr && field == BarField::CloseTime && !source->present) {
        const Column& opens = (*piece.chunk)[BarField::OpenTime];
        if (opens.storage == Storage::I64 && opens.unit == Unit::Milliseconds) {
            // The common case, a close time the series computes from milliseconds: one addition a row.
            for (std::int64_t i = 0; i < piece.count; ++i) {
                std::int64_t ms = 0;
                std::memcpy(&ms, opens.values + (piece.first + i) * opens.stride, 8);
                ms += close_after;
                std::memcpy(into + i * 8, &ms, 8);
            }
            data->buffers[1] = into;
            data->owned.push_back(std::move(made));
            return;
        }
    }
    piece.each([&](std::int64_t i, const Chunk& chunk, std::int64_t row) {
        chunk.write_field(into + i * 8, field, row, close_after, 1000);  // times in milliseconds
    });
    data->buffers[1] = into;
    data->owned.push_back(std::move(made));
}

void fill_batch(ArrowArray& out, const SeriesRows& series, const Piece& piece) {
    ArrayData* data = fill_array(out, piece.count, 1, kavno::bars::field_count);
    for (std::size_t f = 0; f < kavno::bars::field_count; ++f) {
        fill_column(data->children_storage[f], series, piece, static_cast<BarField>(f));
    }
}

// --- the stream ---------------------------------------------------------------------------------------------

struct SeriesStream final : StreamSource {
    explicit SeriesStream(const SeriesRows& rows) : series(rows) {}
    SeriesRows series;
    std::int64_t position = 0;  // the next item of the series

    std::int64_t table_row(std::int64_t item) const {
        const std::int64_t at = series.start + item * series.step;
        return series.rows ? (*series.rows)[static_cast<std::size_t>(at)] : at;
    }

    void schema(ArrowSchema& out) override { fill_series_schema(out, series); }

    void next(ArrowArray& out) override {
        if (position >= series.length) {
            out = ArrowArray{};  // the end: a released array
            return;
        }
        Piece piece;
        piece.columns = series.table.get();
        if (!series.rows && series.step == 1) {
            // Rows in table order: as much of one chunk as the series holds, its buffers handed out where they lie.
            std::int64_t within = 0;
            piece.chunk = &series.table->locate(series.start + position, within);
            piece.first = within;
            piece.count = std::min(series.length - position, piece.chunk->rows - within);
        } else {
            piece.count = std::min(series.length - position, batch_rows);
            piece.table_rows.reserve(static_cast<std::size_t>(piece.count));
            for (std::int64_t i = 0; i < piece.count; ++i) piece.table_rows.push_back(table_row(position + i));
        }
        fill_batch(out, series, piece);
        position += piece.count;
    }
};

}  // namespace

PyObject* export_schema(const SeriesRows& series) {
    return schema_capsule([](ArrowSchema& out, const void* source) {
        fill_series_schema(out, *static_cast<const SeriesRows*>(source));
    }, &series);
}

PyObject* export_stream(const SeriesRows& series) {
    auto* data = new (std::nothrow) SeriesStream(series);
    if (data == nullptr) return PyErr_NoMemory();
    return stream_capsule(data);
}

}  // namespace feed
