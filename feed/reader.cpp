// The layout checks of Arrow arrays and the rows pass of the bar rules.
#include "reader.hpp"

#include "datetime/rfc3339.hpp"
#include "kavno/csv.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

namespace feed {

namespace {

// Tells how a bar field's column may be typed: the two times need integer, date, timestamp or text
// columns, the trade count needs an integer column, and every other field takes any numeric
// column.
enum class Role : std::uint8_t { Time, Number, Count };

// Only the two time fields map to Time and only Trades maps to Count. The prices, volume and
// amount fall to Number through the default branch, so any BarField not named here is read as a
// number.
constexpr Role role_of(BarField field) noexcept {
    switch (field) {
        case BarField::OpenTime:
        case BarField::CloseTime: return Role::Time;
        case BarField::Trades: return Role::Count;
        default: return Role::Number;
    }
}

// Only close time, amount and trades may be absent. read_schema refuses a table that lacks any
// other field's column. The readers treat an absent amount or trade count as zero, and an absent
// close time as the open time plus close_after_ms.
constexpr bool is_required(BarField field) noexcept {
    return field != BarField::CloseTime && field != BarField::Amount && field != BarField::Trades;
}

constexpr std::int64_t exact_limit = std::int64_t{1} << 53;  // every integer up to here is exactly a double

// Decodes an IEEE 754 half-precision value. Exponent 0 is subnormal: the fraction times 2^-24.
// Exponent 31 is infinity or NaN. Any other exponent gives (fraction + 1024) × 2^(exponent - 25),
// which equals (1 + fraction/1024) × 2^(exponent - 15). For 0x3C00 the exponent is 15 and the
// fraction 0, giving 1024 × 2^-10 = 1.0. The sign bit then negates the magnitude.
double from_half(std::uint16_t bits) noexcept {
    const int exponent = (bits >> 10) & 0x1F;
    const double fraction = bits & 0x3FF;
    const double magnitude = exponent == 0    ? std::ldexp(fraction, -24)
                             : exponent == 31 ? (fraction == 0 ? INFINITY : NAN)
                                              : std::ldexp(fraction + 1024, exponent - 25);
    return (bits & 0x8000) ? -magnitude : magnitude;
}

// Reads a T from any address through memcpy. Arrow buffers and view records therefore need no
// alignment for T, and no pointer of the wrong type is dereferenced.
template <class T>
T load(const void* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

Problem type_problem(const std::string& column, const std::string& what) {
    return column_problem(Problem::Kind::Type, column, what);
}
// Every message built here is prefixed "candles(): ", whatever the caller was.
Problem value_problem(const std::string& what) { return Problem{Problem::Kind::Value, "candles(): " + what}; }

bool storage_of_format(std::string_view format, Storage& out) noexcept {
    if (format.size() != 1) return false;
    constexpr std::string_view codes = "gfecsilCSIL";
    constexpr Storage storages[] = {Storage::F64, Storage::F32, Storage::F16, Storage::I8,  Storage::I16, Storage::I32,
                                    Storage::I64, Storage::U8,  Storage::U16, Storage::U32, Storage::U64};
    const std::size_t at = codes.find(format[0]);
    if (at == std::string_view::npos) return false;
    out = storages[at];
    return true;
}

// Appended both to the refusal of a zone-less timestamp column and to that of a zone-less time
// text. The two errors therefore give the same pyarrow, polars and pandas advice.
constexpr const char* naive_fix =
    "; kavno takes times as UTC instants. If the values are UTC, label them so: in pyarrow "
    "table.set_column(i, name, table[name].cast(pa.timestamp(\"ms\", tz=\"UTC\"))), in polars "
    "df.with_columns(pl.col(name).dt.replace_time_zone(\"UTC\")), in pandas df[name] = df[name].dt.tz_localize(\"UTC\")";

// Sets storage and unit in `column` from the child's Arrow format. Plain integer times take the
// unit the request gives and leave typed_time false; check_rows_with reads that flag to suggest
// time_unit= when such a time falls outside the years. Dates and timestamps carry their own unit
// and set typed_time.
Outcome column_type(BarField field, const std::string& column_name, std::string_view format, Unit integer_unit,
                    Column& column) {
    switch (role_of(field)) {
        case Role::Time:
            if (storage_of_format(format, column.storage) && is_integer(column.storage)) {
                column.unit = integer_unit;
                return std::nullopt;
            }
            // date32 counts days and date64 milliseconds since the epoch, each value standing for
            // midnight UTC. They keep integer storage, so later reads convert them through the
            // unit, and holds_in_one_pass turns the Days unit down.
            if (format == "tdD" || format == "tdm") {  // dates: UTC midnight
                column.storage = format == "tdD" ? Storage::I32 : Storage::I64;
                column.unit = format == "tdD" ? Unit::Days : Unit::Milliseconds;
                column.typed_time = true;
                return std::nullopt;
            }
            // An Arrow timestamp format is "ts", a unit letter, a colon, then the zone name:
            // "tsu:UTC" is microseconds in UTC. A bare four-character format has no zone and is
            // refused. Any zone at all is accepted, because the stored values are UTC either way.
            if (format.size() >= 4 && format.starts_with("ts") && format[3] == ':' &&
                std::string_view("smun").find(format[2]) != std::string_view::npos) {
                // Values of a timestamp with any zone are UTC instants; the zone only says how to show them.
                if (format.size() == 4) {
                    return type_problem(column_name, "a timestamp without a time zone" + std::string(naive_fix));
                }
                column.storage = Storage::I64;
                // The unit is the letter's position in "smun": 0 for seconds through 3 for
                // nanoseconds. The Unit enumerators for these four must hold those values in that
                // order, as the per-second tables in holds_in_one_pass and check_batch also index
                // them.
                column.unit = static_cast<Unit>(std::string_view("smun").find(format[2]));
                column.typed_time = true;
                return std::nullopt;
            }
            return type_problem(column_name, "a timestamp, a date or integer times expected, found " +
                                                 describe_format(std::string(format).c_str()));
        case Role::Number:
            if (storage_of_format(format, column.storage)) return std::nullopt;
            return type_problem(column_name, "a number column (float or integer) expected, found " +
                                                 describe_format(std::string(format).c_str()));
        case Role::Count:
            if (storage_of_format(format, column.storage) && is_integer(column.storage)) return std::nullopt;
            return type_problem(column_name,
                                "an integer column expected, found " + describe_format(std::string(format).c_str()));
    }
    // Reached only for a Role value outside the three handled above.
    return std::nullopt;
}

// The first row in [0, length) whose validity bit (counted from `offset`) is clear, or -1.
std::int64_t first_null(const void* validity, std::int64_t offset, std::int64_t length) noexcept {
    // Arrow validity bits are least-significant first: bit b sits in byte b / 8 at position b % 8,
    // and a clear bit marks a null. With offset 3, row 0 tests bit 3 of byte 0 and row 5 tests bit
    // 0 of byte 1. The scan stops at the first null, so a column without nulls costs one test per
    // row.
    const auto* bits = static_cast<const std::uint8_t*>(validity);
    for (std::int64_t row = 0; row < length; ++row) {
        const std::int64_t bit = offset + row;
        if ((bits[bit >> 3] & (1u << (bit & 7))) == 0) return row;
    }
    return -1;
}

// Whether an array's own fields can be trusted before any buffer is read: what every Arrow reader checks.
Outcome check_array(const ArrowArray& array, const std::string& what, std::int64_t buffers, std::int64_t children,
                    bool at_least = false, bool dictionary = false) {
    auto malformed = [&](const std::string& problem) {
        return value_problem(what + " is a malformed Arrow array: " + problem);
    };
    // Reads only the array's header (lengths, counts and pointer lists), so no buffer is touched
    // before these pass. A null_count of -1 is Arrow's "unknown", so only values below it are
    // refused. The overflow test keeps offset + length, which bounds every later read, within
    // int64.
    if (array.length < 0) return malformed("its length is negative");
    if (array.offset < 0) return malformed("its offset is negative");
    if (array.null_count < -1) return malformed("its null_count is below -1");
    if (array.length > INT64_MAX - array.offset) return malformed("its offset plus length overflows");
    // Fixed layouts must match the buffer count exactly. With at_least, used for string views,
    // variadic data buffers beyond the minimum are allowed.
    if (at_least ? array.n_buffers < buffers : array.n_buffers != buffers) {
        return malformed("it has " + std::to_string(array.n_buffers) + " buffers where its type has " +
                         (at_least ? "at least " : "") + std::to_string(buffers));
    }
    if (array.n_buffers > 0 && array.buffers == nullptr) return malformed("its buffer list is null");
    if (array.n_children != children) {
        return malformed("it has " + std::to_string(array.n_children) + " children where its type has " +
                         std::to_string(children));
    }
    if (array.n_children > 0 && array.children == nullptr) return malformed("its child list is null");
    for (std::int64_t c = 0; c < array.n_children; ++c) {
        if (array.children[c] == nullptr) return malformed("child " + std::to_string(c) + " is null");
    }
    // The array must carry a dictionary exactly when the caller says its type has one. read_batch
    // passes dictionary=true only for the by column's categorical indices.
    if ((array.dictionary != nullptr) != dictionary) {
        return malformed(dictionary ? "its dictionary is missing" : "it has a dictionary its type does not have");
    }
    return std::nullopt;
}

// A null in rows [start, start + length) of `array` (its own offset added): the row, or -1. An array with nulls
// and no validity bitmap is malformed.
Outcome check_nulls(const ArrowArray& array, std::int64_t start, std::int64_t length, const std::string& what,
                    std::int64_t first_row) {
    // A null_count of zero skips the scan entirely. Both -1 and positive counts go on to the
    // bitmap.
    if (array.null_count == 0) return std::nullopt;
    if (array.buffers[0] == nullptr) {
        // Only an array that says it has no nulls may leave its bitmap out (an unknown count, -1, is no such word).
        if (array.offset + array.length == 0) return std::nullopt;
        return value_problem(what + " is a malformed Arrow array: its null_count is " + std::to_string(array.null_count) +
                             " but it has no validity bitmap");
    }
    if (length == 0) return std::nullopt;
    // start counts from the array's own offset, so the bitmap read begins at offset + start. The
    // reported row is first_row, the row's place as messages count it, plus the scan's index.
    if (const std::int64_t row = first_null(array.buffers[0], array.offset + start, length); row >= 0) {
        return Problem{Problem::Kind::Value, what + ", row " + std::to_string(first_row + row) +
                                                 ": a null; drop or fill such rows before reading them"};
    }
    return std::nullopt;
}

// Names a field by the column name in the caller's data, which a columns= mapping may have
// changed, so every message points at the user's own column.
std::string column_of(const Request& request, BarField field) {
    return "column '" + request.name(field) + "'";
}

// The value of one row of a text or integer column, as its bytes (an integer's own bytes).
[[gnu::always_inline]] inline Outcome read_bytes(const ArrowArray& keys, Layout::KeyLayout kind, Storage integer_storage, std::int64_t row,
                   std::string_view& out, const std::string& what) {
    // Utf8 and LargeUtf8 keep one more offset than rows in buffers[1] (int32 or int64) and the
    // bytes in buffers[2]; row r spans offsets[r] to offsets[r+1]. A string view is a 16-byte
    // record: an int32 length, then either up to 12 inline bytes, or a prefix, a buffer index and
    // an offset into that data buffer. An integer key is returned as its own size_of bytes, so
    // equal keys have equal bytes.
    const std::int64_t at = keys.offset + row;
    switch (kind) {
        case Layout::KeyLayout::Utf8:
        case Layout::KeyLayout::LargeUtf8: {
            std::int64_t begin = 0, end = 0;
            if (kind == Layout::KeyLayout::Utf8) {
                begin = load<std::int32_t>(static_cast<const std::int32_t*>(keys.buffers[1]) + at);
                end = load<std::int32_t>(static_cast<const std::int32_t*>(keys.buffers[1]) + at + 1);
            } else {
                begin = load<std::int64_t>(static_cast<const std::int64_t*>(keys.buffers[1]) + at);
                end = load<std::int64_t>(static_cast<const std::int64_t*>(keys.buffers[1]) + at + 1);
            }
            // Only the offsets' order and sign are checked here, so the view made below never has
            // a negative length.
            if (begin < 0 || end < begin) {
                return value_problem(what + " is a malformed Arrow array: its offsets are not in order");
            }
            out = std::string_view(static_cast<const char*>(keys.buffers[2]) + begin, static_cast<std::size_t>(end - begin));
            return std::nullopt;
        }
        case Layout::KeyLayout::Utf8View: {
            const auto* view = static_cast<const std::byte*>(keys.buffers[1]) + at * 16;
            const auto length = load<std::int32_t>(view);
            if (length < 0) return value_problem(what + " is a malformed Arrow array: a view of negative length");
            // A string of at most 12 bytes lives inside the view itself, at bytes 4 to 15, so no
            // data buffer is read.
            if (length <= 12) {
                out = std::string_view(reinterpret_cast<const char*>(view + 4), static_cast<std::size_t>(length));
                return std::nullopt;
            }
            const auto buffer = load<std::int32_t>(view + 8);
            const auto offset = load<std::int32_t>(view + 12);
            // A view array's buffers are the validity bitmap, the views, the data buffers, and
            // finally an int64 array of sizes, one per data buffer. That leaves n_buffers - 3 data
            // buffers from index 2 onward, and each view's slice must end within its buffer's
            // recorded size.
            const std::int64_t data_buffers = keys.n_buffers - 3;
            const auto* sizes = static_cast<const std::int64_t*>(keys.buffers[keys.n_buffers - 1]);
            if (buffer < 0 || buffer >= data_buffers || offset < 0 || sizes == nullptr ||
                static_cast<std::int64_t>(offset) + length > load<std::int64_t>(sizes + buffer) ||
                keys.buffers[2 + buffer] == nullptr) {
                return value_problem(what + " is a malformed Arrow array: a view beyond its data buffers");
            }
            out = std::string_view(static_cast<const char*>(keys.buffers[2 + buffer]) + offset,
                                   static_cast<std::size_t>(length));
            return std::nullopt;
        }
        default: {
            // The Column here only borrows size_of for the key's width. The returned bytes are
            // that many, 1 to 8, starting at element offset + row of buffers[1].
            Column column;
            column.storage = integer_storage;
            column.values = static_cast<const std::byte*>(keys.buffers[1]) + at * size_of(column.storage);
            column.stride = size_of(column.storage);
            out = std::string_view(reinterpret_cast<const char*>(column.values), static_cast<std::size_t>(column.stride));
            return std::nullopt;
        }
    }
}

// The key of one row of the `by` column, as the bytes that identify it.
[[gnu::always_inline]] inline Outcome read_key(const ArrowArray& keys, const Layout& layout, std::int64_t row, std::string_view& out,
                 const std::string& what) {
    // Passes the by column's key layout and integer storage along. The dictionary path calls it on
    // the dictionary array, not on the indices.
    return read_bytes(keys, layout.key, layout.key_storage, row, out, what);
}

// A time written as text, in UTC microseconds since the epoch: RFC 3339 with its offset applied, or a date alone (a
// daily file's "2023-05-30") as UTC midnight. A text without a zone is refused with the fix, as a timestamp
// without one is: kavno cannot know which zone was meant.
Outcome time_of_text(std::string_view text, std::int64_t& micros, const std::string& what, std::int64_t row) {
    // A ten-character text is taken as a date alone. It is padded in a local buffer to twenty
    // characters so the scanner reads UTC midnight: "2023-05-30" becomes "2023-05-30T00:00:00Z".
    // Any other length is scanned as written.
    char midnight[20];
    std::string_view scanned = text;
    if (text.size() == 10) {
        std::memcpy(midnight, text.data(), 10);
        std::memcpy(midnight + 10, "T00:00:00Z", 10);
        scanned = std::string_view(midnight, sizeof midnight);
    }
    const auto parsed = kavno::parse_rfc3339(scanned);
    if (parsed) [[likely]] {
        const kavno::UtcDateTime& utc = *parsed;  // a leap second counts into the next second
        // The division drops digits below a microsecond: a nanosecond field of 123456789 adds
        // 123456 microseconds.
        micros = kavno::unix_seconds(utc) * 1'000'000 + utc.nanosecond / 1000;
        return std::nullopt;
    }
    const std::string where = what + ", row " + std::to_string(row) + ": " + kavno::bars::shown(text);
    // Runs only on failure: the text is scanned again with "Z" appended. If that parses, the zone
    // was the only thing missing, and the message says so with the advice. Otherwise the scanner's
    // own error is reported.
    if (kavno::parse_rfc3339(std::string(text) + "Z")) {
        return Problem{Problem::Kind::Value, where + " has no time zone (Z or +hh:mm)" + naive_fix};
    }
    return Problem{Problem::Kind::Value, where + " is not an RFC 3339 date-time (" +
                                             std::string(kavno::message(parsed.error())) + ")"};
}

// The times of one text column, read row after row. Consecutive rows mostly share their date, and a file writes
// every row alike: a UTC text of the date just read is read from its clock alone; any other text goes through the
// RFC 3339 scanner, whose reading this is.
class TextTimes {
public:
    // A text of the date just read, from its clock alone: false for any other.
    bool quick(std::string_view text, std::int64_t& micros) const noexcept {
        // The cache answers only after read() has remembered a date, and a text shorter than a
        // date cannot start with one.
        if (!known_ || text.size() < 10) return false;
        std::uint64_t year_month;  // "YYYY-MM-"
        std::uint16_t day;         // "DD"
        // The bytes "YYYY-MM-" and the two day digits are compared as two integers against the
        // remembered date instead of ten byte tests. The character at position 10 must also equal
        // the remembered separator, so "2023-05-30 12:00:00Z" after rows written with 'T' goes to
        // the scanner.
        std::memcpy(&year_month, text.data(), 8);
        std::memcpy(&day, text.data() + 8, 2);
        if (year_month != year_month_ || day != day_ || (text.size() > 10 && text[10] != separator_)) return false;
        // A date alone means midnight. Otherwise within_day reads the clock and returns -1 for any
        // shape it does not take. The result is then false, and the caller's read() overwrites
        // micros.
        const std::int64_t clock = text.size() == 10 ? 0 : within_day(text);
        micros = midnight_ + clock;
        return clock >= 0;
    }

    // Any text, through the scanner; its date is kept for the rows after it.
    Outcome read(std::string_view text, std::int64_t& micros, const std::string& what, std::int64_t row) {
        if (Outcome problem = time_of_text(text, micros, what, row)) return problem;
        // The date of this text, for the rows after it: a date alone, or a text of the usual shape.
        const std::int64_t clock = text.size() == 10 ? 0 : text.size() >= 20 ? within_day(text) : -1;
        if (clock >= 0) {
            std::memcpy(&year_month_, text.data(), 8);
            std::memcpy(&day_, text.data() + 8, 2);
            // A date alone has no separator. 'T' is remembered in its place, so later full texts
            // with the usual separator still hit the cache.
            separator_ = text.size() == 10 ? 'T' : text[10];
            midnight_ = micros - clock;
            known_ = true;
        }
        return std::nullopt;
    }

private:
    // The last date scanned: "YYYY-MM-", "DD" and the separator after it
    std::uint64_t year_month_ = 0;
    std::uint16_t day_ = 0;
    char separator_ = 0;
    bool known_ = false;
    std::int64_t midnight_ = 0;  // its UTC midnight, in microseconds

    // Unsigned subtraction sends any byte below '0' to a huge value, so the single test `<= 9`
    // checks both bounds.
    static unsigned digit(char c) noexcept { return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'}; }

    // The microseconds after midnight of a text "YYYY-MM-DD?hh:mm:ss[.f]" ending "Z" or "+00:00", whose date
    // was read already, with at most nine digits of fraction and no leap second; -1 for any other.
    static std::int64_t within_day(std::string_view text) noexcept {
        // The caller has already matched the date. This reads only from position 10 on: the
        // separator is not checked here, and the clock, fraction and zone are.
        const char* p = text.data();
        const std::size_t size = text.size();
        if (size < 20) return -1;
        // "hh:mm:ss" in one word: each digit byte less '0' must be a nibble of at most 9, the colons in place.
        std::uint64_t word;
        // Loads the eight bytes "hh:mm:ss" at positions 11 to 18 as one word. The masks assume
        // text byte i lands in byte i of the word counting from the least significant, the
        // little-endian order: digits in bytes 0, 1, 3, 4, 6 and 7, colons in bytes 2 and 5.
        std::memcpy(&word, p + 11, 8);
        constexpr std::uint64_t digit_bytes = 0xFFFF00FFFF00FFFFull;
        constexpr std::uint64_t colons = 0x00003A00003A0000ull;
        // XOR with '0' (0x30) turns each digit byte into 0 to 9. A byte below '0' gets a nonzero
        // high nibble, caught by the 0xF0 test. A byte from ':' to '?' gives 10 to 15, and adding
        // 6 then sets bit 4, caught by the 0x10 test. Colon positions are masked out of `digits`
        // and must equal ':' exactly.
        const std::uint64_t digits = (word & digit_bytes) ^ (0x3030303030303030ull & digit_bytes);
        if ((word & ~digit_bytes) != colons || (digits & 0xF0F0F0F0F0F0F0F0ull) != 0 ||
            ((digits + 0x0606060606060606ull) & 0x1010101010101010ull) != 0) {
            return -1;
        }
        // Each pair's value in its first byte: tens times ten plus units, all three at once.
        const std::uint64_t pairs = digits * 10 + (digits >> 8);
        const auto hour = static_cast<unsigned>(pairs & 0xFF), minute = static_cast<unsigned>((pairs >> 24) & 0xFF);
        const auto second = static_cast<unsigned>((pairs >> 48) & 0xFF);
        // Hour 24 and second 60 fall out here and go to the scanner, which reads leap seconds its
        // own way.
        if (hour > 23 || minute > 59 || second > 59) return -1;
        const auto seconds = static_cast<std::int64_t>(hour * 3600 + minute * 60 + second) * 1'000'000;
        // Lowercase 'z' passes too, since OR with 0x20 folds 'Z' to 'z'.
        if (size == 25 && std::memcmp(p + 19, "+00:00", 6) == 0) return seconds;  // the usual shapes first
        if (size == 20 && (p[19] | 0x20) == 'z') return seconds;
        std::size_t at = 19;
        std::int64_t nanosecond = 0;
        // Reads one to nine fraction digits and scales them to nanoseconds by how many were read.
        // "123" gives 123 × 1,000,000 = 123,000,000 ns, and ".5" gives 500,000,000. An empty
        // fraction, or a tenth digit, returns -1 so the scanner decides.
        if (p[at] == '.') {
            static constexpr std::int64_t scale[] = {0, 100'000'000, 10'000'000, 1'000'000, 100'000, 10'000, 1'000,
                                                     100, 10, 1};
            const std::size_t first = ++at;
            const std::size_t last = std::min(size, first + 9);
            for (; at < last && digit(p[at]) <= 9; ++at) nanosecond = nanosecond * 10 + digit(p[at]);
            if (at == first || (at < size && digit(p[at]) <= 9)) return -1;
            nanosecond *= scale[at - first];
        }
        // After the seconds or the fraction, only "Z", "z" or "+00:00" may end the text. Any other
        // ending returns -1.
        const std::size_t rest = size - at;
        if (!(rest == 1 && (p[at] | 0x20) == 'z') && !(rest == 6 && std::memcmp(p + at, "+00:00", 6) == 0)) return -1;
        return seconds + nanosecond / 1000;
    }
};

// The group of a key first met: its text, or for an integer key its value and decimal digits.
Groups::Group new_group(std::string_view key, const Layout& layout) {
    // An integer key keeps its value, which is what is_key_of compares, and a decimal text for
    // messages. A U64 key is printed as unsigned, so the largest uint64 reads as
    // 18446744073709551615 even though `integer` holds -1.
    Groups::Group group;
    if (layout.key == Layout::KeyLayout::Integer) {
        const Column column{reinterpret_cast<const std::byte*>(key.data()), 0, layout.key_storage};
        group.integer = column.integer(0);
        group.text = layout.key_storage == Storage::U64 ? std::to_string(static_cast<std::uint64_t>(group.integer))
                                                        : std::to_string(group.integer);
    } else {
        group.text = std::string(key);
    }
    return group;
}

// The group of a key, added when first met; the rows of one instrument often come together, so the last key is
// tried first.
// Whether two texts hold the same bytes; the short ones that keys mostly are, in a word or two.
bool same_bytes(std::string_view a, std::string_view b) noexcept {
    // Keys of 8 to 16 bytes take two 8-byte loads, the first and the last eight, which together
    // cover every byte: a 10-byte key compares bytes 0–7 and 2–9. Keys of 4 to 7 bytes use two
    // 4-byte loads the same way. Other sizes fall to memcmp. Sizes are compared first, so equal
    // loads mean equal texts.
    const std::size_t size = a.size();
    if (size != b.size()) return false;
    auto word = [](const char* at, std::size_t bytes) {
        std::uint64_t value = 0;
        std::memcpy(&value, at, bytes);
        return value;
    };
    if (size >= 8 && size <= 16) {  // the first and the last eight bytes, which overlap
        return word(a.data(), 8) == word(b.data(), 8) && word(a.data() + size - 8, 8) == word(b.data() + size - 8, 8);
    }
    if (size >= 4 && size < 8) {
        return word(a.data(), 4) == word(b.data(), 4) && word(a.data() + size - 4, 4) == word(b.data() + size - 4, 4);
    }
    return std::memcmp(a.data(), b.data(), size) == 0;
}

// An integer key is read as one value of the key storage and compared with the group's value. A
// text key is compared byte for byte.
bool is_key_of(std::string_view key, const Groups::Group& group, const Layout& layout) noexcept {
    if (layout.key == Layout::KeyLayout::Integer) {
        const Column column{reinterpret_cast<const std::byte*>(key.data()), 0, layout.key_storage};
        return column.integer(0) == group.integer;
    }
    return same_bytes(key, group.text);
}

// The group of a key, added when first met. Tables come sorted by instrument (the key of the row before) or by
// time, the instruments in the same turn each instant (the key that followed the last one's group the time
// before): both are tried before the index.
std::size_t group_of(std::string_view key, const Layout& layout, Groups& groups) {
    // Two guesses come from the previous row's group `last`. `last` itself is right when rows run
    // by instrument. followers[last], the group that followed it when it was last looked up, is
    // right when each instant lists the instruments in one order. `turns` decides which guess goes
    // first, and a hit on the second flips it, so a table of either kind settles within a row.
    // Only a miss on both reaches the hash index.
    std::size_t found = 0;
    if (!groups.row_groups.empty()) {
        // The guess that was right the row before goes first, so that most rows compare one key.
        const std::size_t last = groups.row_groups.back();
        const std::uint32_t next = groups.followers[last];
        const std::size_t first = groups.turns ? next : last, second = groups.turns ? last : next;
        if (first != Groups::none && is_key_of(key, groups.groups[first], layout)) return first;
        if (second != Groups::none && is_key_of(key, groups.groups[second], layout)) {
            groups.turns = !groups.turns;
            return second;
        }
    }
    if (auto at = groups.index.find(key); at != groups.index.end()) {
        found = at->second;
    } else {
        found = groups.groups.size();
        groups.index.emplace(std::string(key), found);
        groups.groups.push_back(new_group(key, layout));
        groups.followers.push_back(Groups::none);
    }
    // Records which group followed the previous row's group. A group met for the first time starts
    // with Groups::none as its own follower. The two guesses above return before this line, so
    // followers change only after an index lookup.
    if (!groups.row_groups.empty()) groups.followers[groups.row_groups.back()] = static_cast<std::uint32_t>(found);
    return found;
}

// row_groups gets one entry per row in table order. That lets the one-pass check find a row's
// group by its table row. Each group's rows list stays ascending because rows arrive in order.
void add_row(Groups& groups, std::size_t group, std::int64_t row) {
    groups.groups[group].rows.push_back(row);
    groups.row_groups.push_back(static_cast<std::uint32_t>(group));
}

Outcome add_keys(const ArrowArray& keys, const Layout& layout, std::int64_t start, std::int64_t length,
                 std::int64_t first_row, const std::string& what, Groups& groups) {
    // Set on every batch from the layout, which read_schema fixes once per schema.
    groups.kind = layout.key == Layout::KeyLayout::Integer ? Groups::KeyKind::Integer : Groups::KeyKind::Text;
    for (std::int64_t row = 0; row < length; ++row) {
        std::string_view key;
        if (Outcome problem = read_key(keys, layout, start + row, key, what)) return problem;
        add_row(groups, group_of(key, layout, groups), first_row + row);
    }
    return std::nullopt;
}

// The rows of a dictionary-encoded key column into their groups: each index's group found once, by its value, and
// its rows added by index afterwards (as fast for a thousand instruments as for three).
Outcome add_dictionary_keys(const ArrowArray& indices, const ArrowArray& dictionary, const Layout& layout,
                            std::int64_t start, std::int64_t length, std::int64_t first_row,
                            std::int64_t shown_row, const std::string& what, Groups& groups) {
    groups.kind = layout.key == Layout::KeyLayout::Integer ? Groups::KeyKind::Integer : Groups::KeyKind::Text;
    // The indices are read through a Column of the index storage at its own width, starting at the
    // batch's first row within the indices array.
    const Column index_column{static_cast<const std::byte*>(indices.buffers[1]) +
                                  (indices.offset + start) * size_of(layout.key_index_storage),
                              size_of(layout.key_index_storage), layout.key_index_storage};
    // Caches, per dictionary entry, the group found for it, with -1 until first used. Each
    // distinct index costs one read_key and one group_of, and every later row costs an array
    // lookup. Two dictionary entries with equal text land in one group, since group_of looks keys
    // up by value.
    std::vector<std::int64_t> group_of_index(static_cast<std::size_t>(dictionary.length), -1);
    for (std::int64_t row = 0; row < length; ++row) {
        const std::int64_t index = index_column.integer(row);
        // integer() returns a uint64 index at or above 2^63 as negative. That value, any signed
        // negative index and any index at or beyond the dictionary's length are all refused.
        const bool wrapped = layout.key_index_storage == Storage::U64 && index < 0;
        if (wrapped || index < 0 || index >= dictionary.length) {
            return value_problem(what + " is a malformed Arrow array: row " + std::to_string(shown_row + row) +
                                 " has an index beyond its dictionary");
        }
        std::int64_t& group = group_of_index[static_cast<std::size_t>(index)];
        if (group < 0) {
            std::string_view key;
            if (Outcome problem = read_key(dictionary, layout, index, key, what + "'s dictionary")) return problem;
            group = static_cast<std::int64_t>(group_of(key, layout, groups));
        }
        add_row(groups, static_cast<std::size_t>(group), first_row + row);
    }
    return std::nullopt;
}

}  // namespace

// Indexed by the Storage enumerator's value, so the entries must stay in the enum's order.
std::int64_t size_of(Storage storage) noexcept {
    constexpr std::int64_t sizes[] = {8, 4, 2, 1, 2, 4, 8, 1, 2, 4, 8};
    return sizes[static_cast<std::size_t>(storage)];
}

// Each field starts under its canonical name. Callers overwrite entries for renamed columns, and
// read_schema looks columns up by these names.
Request::Request() {
    for (std::size_t i = 0; i < kavno::bars::field_count; ++i) names[i] = kavno::bars::field_names[i];
}

Problem column_problem(Problem::Kind kind, const std::string& column, const std::string& what) {
    return Problem{kind, "column '" + column + "': " + what};
}

// Loads with memcpy at row × stride, so values need no alignment. A 64-bit integer beyond 2^53
// rounds in the conversion, which is why check_rows_with refuses such values in number fields. The
// final 0.0 is reached only for a Storage outside the switch.
double Column::other_number(std::int64_t row) const noexcept {
    const std::byte* at = values + row * stride;
    switch (storage) {
        case Storage::F64: return load<double>(at);
        case Storage::F32: return load<float>(at);
        case Storage::F16: return from_half(load<std::uint16_t>(at));
        case Storage::I8: return load<std::int8_t>(at);
        case Storage::I16: return load<std::int16_t>(at);
        case Storage::I32: return load<std::int32_t>(at);
        case Storage::I64: return static_cast<double>(load<std::int64_t>(at));
        case Storage::U8: return load<std::uint8_t>(at);
        case Storage::U16: return load<std::uint16_t>(at);
        case Storage::U32: return load<std::uint32_t>(at);
        case Storage::U64: return static_cast<double>(load<std::uint64_t>(at));
    }
    return 0.0;
}

// A uint64 at or above 2^63 comes back negative through the cast. Callers tell it from a true
// negative by testing storage == U64 together with value < 0. Float storages return 0.
std::int64_t Column::other_integer(std::int64_t row) const noexcept {
    const std::byte* at = values + row * stride;
    switch (storage) {
        case Storage::I8: return load<std::int8_t>(at);
        case Storage::I16: return load<std::int16_t>(at);
        case Storage::I32: return load<std::int32_t>(at);
        case Storage::I64: return load<std::int64_t>(at);
        case Storage::U8: return load<std::uint8_t>(at);
        case Storage::U16: return load<std::uint16_t>(at);
        case Storage::U32: return load<std::uint32_t>(at);
        case Storage::U64: return static_cast<std::int64_t>(load<std::uint64_t>(at));
        default: return 0;
    }
}

// Empty chunks are dropped, so no two chunks share a start and locate never lands on a chunk with
// no rows. `starts` holds each chunk's first table row, ascending.
void Columns::add(const Chunk& chunk) {
    if (chunk.rows == 0) return;
    starts.push_back(rows);
    chunks.push_back(chunk);
    rows += chunk.rows;
}

const Chunk& Columns::locate(std::int64_t row, std::int64_t& within) const noexcept {
    // upper_bound finds the first chunk that starts after `row`, and the chunk before it holds the
    // row. With starts {0, 100, 250}, row 120 gives index 1 and within 20. The row must lie in [0,
    // rows) and at least one chunk must exist. A lone chunk skips the search.
    const std::size_t index = chunks.size() == 1
                                  ? 0
                                  : static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), row) -
                                                             starts.begin() - 1);
    within = row - starts[index];
    return chunks[index];
}

std::string describe_format(const char* format_text) {
    // Turns an Arrow format string into the type name used in messages. A null format is matched
    // as an empty one.
    const std::string_view format = format_text ? format_text : "";
    struct Known {
        std::string_view format;
        const char* name;
    };
    static constexpr Known known[] = {
        {"n", "null"}, {"b", "boolean"}, {"c", "int8"}, {"C", "uint8"}, {"s", "int16"}, {"S", "uint16"},
        {"i", "int32"}, {"I", "uint32"}, {"l", "int64"}, {"L", "uint64"}, {"e", "float16"}, {"f", "float32"},
        {"g", "float64"}, {"z", "binary"}, {"Z", "large binary"}, {"vz", "binary view"}, {"u", "string"},
        {"U", "large string"}, {"vu", "string view"}, {"tdD", "date32"}, {"tdm", "date64"},
        {"tts", "time32[s]"}, {"ttm", "time32[ms]"}, {"ttu", "time64[us]"}, {"ttn", "time64[ns]"},
        {"tDs", "duration[s]"}, {"tDm", "duration[ms]"}, {"tDu", "duration[us]"}, {"tDn", "duration[ns]"},
        {"tiM", "interval[months]"}, {"tiD", "interval[days, ms]"}, {"tin", "interval[months, days, ns]"},
        {"+l", "list"}, {"+L", "large list"}, {"+vl", "list view"}, {"+vL", "large list view"}, {"+s", "struct"},
        {"+m", "map"}, {"+r", "run-end encoded"},
    };
    for (const Known& entry : known) {
        if (entry.format == format) return entry.name;
    }
    // A timestamp is described by its unit and its zone or lack of one, so "tsn:" reads
    // "timestamp[ns] without a time zone". Decimal, fixed-size and union formats keep their
    // parameters. Any other format is shown raw, cut to 40 characters.
    if (format.size() >= 4 && format.starts_with("ts") && format[3] == ':') {
        const std::string_view zone = format.substr(4);
        return "timestamp[" + std::string(format[2] == 'm' ? "ms" : format[2] == 'u' ? "us" : format[2] == 'n' ? "ns" : "s") +
               "]" + (zone.empty() ? std::string(" without a time zone") : " in " + std::string(zone));
    }
    if (format.starts_with("d:")) return "decimal(" + std::string(format.substr(2)) + ")";
    if (format.starts_with("w:")) return "fixed-size binary(" + std::string(format.substr(2)) + ")";
    if (format.starts_with("+w:")) return "fixed-size list(" + std::string(format.substr(3)) + ")";
    if (format.starts_with("+u")) return "union";
    return "Arrow type '" + std::string(format.substr(0, 40)) + "'";
}

Outcome read_schema(const ArrowSchema& schema, const Request& request, Layout& layout) {
    // In the Arrow C interface a null release marks a schema already consumed. The data must then
    // be a struct whose children are the columns.
    if (schema.release == nullptr) {
        return Problem{Problem::Kind::Value, "candles(): the Arrow schema was already released; export the data again"};
    }
    const std::string_view format = schema.format ? schema.format : "";
    if (format != "+s") {
        return Problem{Problem::Kind::Type, "candles(): the data must be a table of columns (an Arrow struct), not " +
                                                describe_format(schema.format)};
    }
    if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
        return value_problem("the Arrow schema is malformed: its children are missing");
    }
    layout.children = schema.n_children;
    std::string present;  // the columns there are, for a message about one that is not
    for (std::int64_t c = 0; c < schema.n_children; ++c) {
        if (schema.children[c] == nullptr) return value_problem("the Arrow schema is malformed: a child is null");
        const char* name = schema.children[c]->name ? schema.children[c]->name : "";
        present += (c ? ", " : "") + std::string(name);
    }
    // Scans every child instead of stopping at the first match, so a name that appears twice is
    // refused rather than one being picked. A child with no name never matches.
    auto find = [&](const std::string& name, int& child) -> Outcome {
        child = -1;
        for (std::int64_t c = 0; c < schema.n_children; ++c) {
            const char* found = schema.children[c]->name;
            if (found == nullptr || name != found) continue;
            if (child >= 0) {
                return value_problem("the data has two columns named '" + name + "'; rename or drop one");
            }
            child = static_cast<int>(c);
        }
        return std::nullopt;
    };
    for (std::size_t w = 0; w < kavno::bars::field_count; ++w) {
        const auto field = static_cast<BarField>(w);
        const std::string& name = request.names[w];
        if (Outcome problem = find(name, layout.child[w])) return problem;
        // An absent optional field keeps child -1 and its default Column, which readers treat as
        // absent. An absent required field is refused with the list of columns there are and the
        // columns= mapping that would rename one.
        if (layout.child[w] < 0) {
            if (!is_required(field)) continue;
            return value_problem("the data has no column '" + name + "' (its columns: " + present +
                                 "); name the columns of other names with columns={'" + kavno::bars::field_names[w] +
                                 "': ...}");
        }
        const ArrowSchema& child = *schema.children[layout.child[w]];
        // Bar columns may not be dictionary-encoded; only the by column accepts a categorical.
        if (child.dictionary != nullptr) {
            return type_problem(name, "dictionary-encoded (a categorical); decode it first");
        }
        Column& type = layout.types[w];
        const std::string_view format = child.format ? child.format : "";
        // Text times are parsed later, in read_batch, into int64 microseconds. The type set here
        // is that parsed column's, and text_time records which string layout to read.
        if (role_of(field) == Role::Time && (format == "u" || format == "U" || format == "vu")) {
            layout.text_time[w] = format == "u"   ? Layout::KeyLayout::Utf8
                                  : format == "U" ? Layout::KeyLayout::LargeUtf8
                                                  : Layout::KeyLayout::Utf8View;
            type.storage = Storage::I64;
            type.unit = Unit::Microseconds;
            type.typed_time = true;
            continue;
        }
        if (Outcome problem = column_type(field, name, format, request.integer_unit, type)) return problem;
    }
    // For a categorical by column the indices must be integers, and the dictionary's own format
    // then picks the key layout, just as a plain column's format does. Keys may be strings in any
    // of the three layouts, or any integer storage.
    if (!request.by.empty()) {
        if (Outcome problem = find(request.by, layout.by_child)) return problem;
        if (layout.by_child < 0) {
            return value_problem("the data has no column '" + request.by + "' (its columns: " + present + ")");
        }
        const ArrowSchema& child = *schema.children[layout.by_child];
        std::string_view key_format = child.format ? child.format : "";
        if (child.dictionary != nullptr) {  // a categorical: integer indices into a dictionary of keys
            if (!storage_of_format(key_format, layout.key_index_storage) || !is_integer(layout.key_index_storage)) {
                return type_problem(request.by, "a dictionary with integer indices expected, found indices of " +
                                                    describe_format(child.format));
            }
            layout.key_dictionary = true;
            key_format = child.dictionary->format ? child.dictionary->format : "";
        }
        if (key_format == "u") {
            layout.key = Layout::KeyLayout::Utf8;
        } else if (key_format == "U") {
            layout.key = Layout::KeyLayout::LargeUtf8;
        } else if (key_format == "vu") {
            layout.key = Layout::KeyLayout::Utf8View;
        } else if (storage_of_format(key_format, layout.key_storage) && is_integer(layout.key_storage)) {
            layout.key = Layout::KeyLayout::Integer;
        } else {
            return type_problem(request.by, "a string or integer column expected, found " +
                                                describe_format(std::string(key_format).c_str()));
        }
    }
    return std::nullopt;
}

Outcome read_batch(const ArrowArray& batch, const Layout& layout, const Request& request, Columns& columns,
                   Groups* groups) {
    // A record batch is a struct array with one buffer, its validity bitmap, and one child per
    // schema column. Rows that are null as a whole are refused before any child is read.
    if (batch.release == nullptr) return value_problem("a record batch was already released; export the data again");
    if (Outcome problem = check_array(batch, "a record batch", 1, layout.children)) return problem;
    // Rows are numbered across batches: first_row is the count already added, so this batch's rows
    // and group rows continue where the last batch ended. shown_row adds shown_from for messages.
    const std::int64_t first_row = columns.rows;
    const std::int64_t shown_row = columns.shown_from + first_row;  // the first row as messages count it
    if (Outcome problem = check_nulls(batch, 0, batch.length, "candles(): the table", shown_row)) return problem;
    Chunk chunk;
    chunk.rows = batch.length;
    // Children are sliced by the batch: the rows used start at child.offset + batch.offset, so a
    // child must hold batch.offset + batch.length rows. A value buffer may be null only when no
    // element would be read from it.
    auto child_of = [&](int index, const std::string& what, std::int64_t buffers, bool at_least) -> Outcome {
        const ArrowArray& child = *batch.children[index];
        if (Outcome problem = check_array(child, what, buffers, 0, at_least)) return problem;
        if (child.length < batch.offset + batch.length) {
            return value_problem(what + " is a malformed Arrow array: it has " + std::to_string(child.length) +
                                 " rows where the table has " + std::to_string(batch.offset + batch.length));
        }
        for (std::int64_t b = 1; b < buffers; ++b) {
            if (child.buffers[b] == nullptr && child.offset + batch.offset + batch.length > 0) {
                return value_problem(what + " is a malformed Arrow array: its buffer " + std::to_string(b) + " is null");
            }
        }
        if (Outcome problem = check_nulls(child, batch.offset, batch.length, what, shown_row)) return problem;
        // A string view array (the only layout of "at least" so many buffers) ends with its data buffers' sizes.
        if (at_least && batch.length > 0 && child.n_buffers > 3 && child.buffers[child.n_buffers - 1] == nullptr) {
            return value_problem(what + " is a malformed Arrow array: its buffer sizes are missing");
        }
        return std::nullopt;
    };
    for (std::size_t w = 0; w < kavno::bars::field_count; ++w) {
        if (layout.child[w] < 0) continue;
        const std::string what = column_of(request, static_cast<BarField>(w));
        if (const Layout::KeyLayout text = layout.text_time[w]; text != Layout::KeyLayout::None) {
            const bool view = text == Layout::KeyLayout::Utf8View;
            if (Outcome problem = child_of(layout.child[w], what, 3, view)) return problem;
            const ArrowArray& child = *batch.children[layout.child[w]];
            // Parsed times go into an array owned by columns.parsed_times, and the Column keeps a
            // raw pointer into it. Moving the unique_ptr into the vector does not move the array,
            // so the pointer stays valid. make_unique_for_overwrite skips zeroing because every
            // row is written below, or the batch is refused.
            auto parsed = std::make_unique_for_overwrite<std::int64_t[]>(static_cast<std::size_t>(batch.length));
            TextTimes times;
            for (std::int64_t row = 0; row < batch.length; ++row) {
                std::string_view written;
                if (Outcome problem = read_bytes(child, text, Storage::I64, batch.offset + row, written, what)) {
                    return problem;
                }
                std::int64_t& micros = parsed[static_cast<std::size_t>(row)];
                // The cache handles the common row. The scanner runs for a batch's first row, for
                // each new date, and for any text the cache does not take. A fresh TextTimes per
                // batch means every batch scans its first row.
                if (times.quick(written, micros)) [[likely]] continue;
                if (Outcome problem = times.read(written, micros, what, shown_row + row)) return problem;
            }
            Column column = layout.types[w];
            column.stride = 8;
            column.values = reinterpret_cast<const std::byte*>(parsed.get());
            column.present = true;
            chunk.columns[w] = column;
            columns.parsed_times.push_back(std::move(parsed));
            continue;
        }
        if (Outcome problem = child_of(layout.child[w], what, 2, false)) return problem;
        const ArrowArray& child = *batch.children[layout.child[w]];
        // Fixed-width columns are not copied: values points into the child's data buffer at its
        // first used row, so the chunk reads the caller's Arrow memory.
        Column column = layout.types[w];
        column.stride = size_of(column.storage);
        column.values = static_cast<const std::byte*>(child.buffers[1]) + (child.offset + batch.offset) * column.stride;
        column.present = true;
        chunk.columns[w] = column;
    }
    // Keys are read only when the caller passes groups and the schema had a by column. Otherwise
    // the by column is ignored.
    if (groups != nullptr && layout.by_child >= 0) {
        const std::string what = "column '" + request.by + "'";
        const bool view = layout.key == Layout::KeyLayout::Utf8View;
        const bool text = layout.key == Layout::KeyLayout::Utf8 || layout.key == Layout::KeyLayout::LargeUtf8;
        if (layout.key_dictionary) {
            const ArrowArray& indices = *batch.children[layout.by_child];
            if (Outcome problem = check_array(indices, what, 2, 0, false, true)) return problem;
            if (indices.length < batch.offset + batch.length || (batch.length > 0 && indices.buffers[1] == nullptr)) {
                return value_problem(what + " is a malformed Arrow array: its indices do not cover the table");
            }
            if (Outcome problem = check_nulls(indices, batch.offset, batch.length, what, shown_row)) return problem;
            const ArrowArray& dictionary = *indices.dictionary;
            const std::string of = what + "'s dictionary";
            // The dictionary is checked as an array of its own: three buffers for text (at least
            // three for views), two for integers. It must hold no nulls, since a null key could
            // name no group.
            if (Outcome problem = check_array(dictionary, of, view ? 3 : text ? 3 : 2, 0, view)) return problem;
            if (Outcome problem = check_nulls(dictionary, 0, dictionary.length, of, 0)) return problem;
            // A fault in the keys returns before columns.add, on this path and on the plain key
            // path below, so a refused batch adds no chunk.
            if (Outcome problem = add_dictionary_keys(indices, dictionary, layout, batch.offset, batch.length, first_row,
                                                      shown_row, what, *groups)) {
                return problem;
            }
            columns.add(chunk);
            return std::nullopt;
        }
        if (Outcome problem = child_of(layout.by_child, what, view ? 3 : text ? 3 : 2, view)) return problem;
        const ArrowArray& keys = *batch.children[layout.by_child];
        if (Outcome problem = add_keys(keys, layout, batch.offset, batch.length, first_row, what, *groups)) return problem;
    }
    columns.add(chunk);
    return std::nullopt;
}

// For data given as raw buffers, time and count fields need integer storage; number fields take
// any storage.
Outcome check_buffer_storage(BarField field, const std::string& name, Storage storage) {
    const Role role = role_of(field);
    if ((role == Role::Count || role == Role::Time) && !is_integer(storage)) {
        return type_problem(name, role == Role::Time ? "a buffer of integer times or a NumPy datetime64 array expected"
                                                     : "a buffer of integers expected");
    }
    return std::nullopt;
}

namespace {

// The rules over the common layout (float64 prices, int64 times of one unit, in table order), in one tight pass
// over each chunk's columns with the times compared in their own unit: true when every row holds them. A row that
// does not, or any other layout, goes through the general pass, which finds and words the fault.
bool holds_in_one_pass(const Columns& columns, const Request& request, const Groups* groups = nullptr,
                       std::int64_t* carried_closes = nullptr) {
    // Only the first chunk's types are tested. The pass relies on every chunk sharing them, as
    // chunks made by read_batch from one layout do.
    if (columns.chunks.empty()) return true;
    const Chunk& first = columns.chunks.front();
    const Column& opens = first[BarField::OpenTime];
    const Column& closes = first[BarField::CloseTime];
    if (opens.storage != Storage::I64 || opens.unit == Unit::Days) return false;
    if (closes.present && (closes.storage != Storage::I64 || closes.unit != opens.unit)) return false;
    for (const BarField field : {BarField::Open, BarField::High, BarField::Low, BarField::Close, BarField::Volume,
                                 BarField::Amount}) {
        if (first[field].present && first[field].storage != Storage::F64) return false;
    }
    if (first[BarField::Trades].present && first[BarField::Trades].storage != Storage::I64) return false;
    // The years in the column's unit; nanoseconds since 1970 cannot leave them.
    constexpr std::int64_t per_second[] = {1, 1000, 1'000'000, 1'000'000'000};
    // The unit indexes per_second: seconds give 1, milliseconds 1,000. lowest and highest are then
    // the first and last instants of the accepted years in that unit.
    const std::int64_t units = per_second[static_cast<std::size_t>(opens.unit)];
    const bool bounded = opens.unit != Unit::Nanoseconds;
    const std::int64_t lowest = bounded ? kavno::bars::first_second * units : INT64_MIN;
    const std::int64_t highest = bounded ? (kavno::bars::last_second + 1) * units - 1 : INT64_MAX;
    // A bar without close_time closes `close_after` units after it opens (whole units: the next bar, a whole number
    // of units, opens after the fraction exactly when it opens after the whole part).
    const std::int64_t close_after = request.close_after_ms * units / 1000;
    // If the whole span of years is shorter than one bar, no open could pass, and the general pass
    // words the refusal.
    if (!closes.present && highest - close_after < lowest) return false;
    // Without close times, an open after highest - close_after would close past the years.
    // latest_open refuses such an open before the addition could overflow.
    const std::int64_t latest_open = closes.present ? highest : highest - close_after;
    // The close of each group's bar before (of the one series without groups); none yet is the lowest value, which
    // only a time of that very value fails to follow (and the general pass then words it).
    std::vector<std::int64_t> own_closes(carried_closes != nullptr ? 0 : groups != nullptr ? groups->groups.size() : 1,
                                         INT64_MIN);
    // previous_closes points either into the caller's carried array, which is updated in place so
    // the next batch continues from it, or into the local array: one entry per group, or one entry
    // without groups.
    std::int64_t* previous_closes = carried_closes != nullptr ? carried_closes : own_closes.data();
    const std::uint32_t* row_groups = groups != nullptr ? groups->row_groups.data() : nullptr;
    std::int64_t table_row = 0;
    for (const Chunk& chunk : columns.chunks) {
        auto values = [&](BarField field) { return chunk[field].values; };
        auto stride_of = [&](BarField field) { return chunk[field].stride; };
        const std::byte* open_time = values(BarField::OpenTime);
        const std::byte* close_time = closes.present ? values(BarField::CloseTime) : nullptr;
        const std::byte* prices[] = {values(BarField::Open), values(BarField::High), values(BarField::Low),
                                     values(BarField::Close), values(BarField::Volume)};
        const std::int64_t strides[] = {stride_of(BarField::Open), stride_of(BarField::High), stride_of(BarField::Low),
                                        stride_of(BarField::Close), stride_of(BarField::Volume)};
        const bool has_amount = chunk[BarField::Amount].present;
        const bool has_trades = chunk[BarField::Trades].present;
        bool sound = true;
        for (std::int64_t row = 0; row < chunk.rows && sound; ++row) {
            const auto opened = load<std::int64_t>(open_time + row * chunk[BarField::OpenTime].stride);
            const std::int64_t closed = close_time ? load<std::int64_t>(close_time + row * chunk[BarField::CloseTime].stride)
                                        : opened <= latest_open ? opened + close_after
                                                                : highest;  // refused below, without an overflow
            const double open = load<double>(prices[0] + row * strides[0]);
            const double high = load<double>(prices[1] + row * strides[1]);
            const double low = load<double>(prices[2] + row * strides[2]);
            const double close = load<double>(prices[3] + row * strides[3]);
            const double volume = load<double>(prices[4] + row * strides[4]);
            const double amount = has_amount ? chunk[BarField::Amount].number(row) : 0.0;
            const std::int64_t trades = has_trades ? chunk[BarField::Trades].integer(row) : 0;
            // Each row is compared with the close of the last row of its own group, found through
            // row_groups by table row. Every caller passing groups first checks that row_groups
            // covers every row.
            std::int64_t& previous_close = previous_closes[row_groups != nullptr ? row_groups[table_row + row] : 0];
            // For a one-minute series in milliseconds, a bar opening at 60,000 after one that
            // closed at 59,999 passes, while one opening at 59,999 fails, since the open must lie
            // strictly after the previous close.
            sound = opened >= lowest && opened <= latest_open && closed >= opened && closed <= highest &&
                    opened > previous_close && std::isfinite(open) && std::isfinite(high) &&
                    std::isfinite(low) && std::isfinite(close) && std::isfinite(volume) && volume >= 0 &&
                    std::isfinite(amount) && amount >= 0 && trades >= 0 &&
                    (!request.check_high_low || (low <= std::min(open, close) && std::max(open, close) <= high));
            // Stored even for a failing row. The loop then stops and the function returns false,
            // so a caller's carried closes may be left part-updated. That is why check_batch
            // passes a copy.
            previous_close = closed;
        }
        if (!sound) return false;
        table_row += chunk.rows;
    }
    return true;
}

}  // namespace

// check_rows with the checker given, which may carry a bar read before.
Outcome check_rows_with(const Columns& columns, const Request& request, std::span<const std::int64_t> rows,
                        kavno::bars::Checker& checker) {
    // An empty span means every table row in order; otherwise only the listed rows, one group's,
    // in their order. check_batch seeds the checker with follow() and reads previous_close() back,
    // so each bar is checked after the one before it and the order of rows matters.
    const std::int64_t count = rows.empty() ? columns.rows : static_cast<std::int64_t>(rows.size());
    const Chunk* chunk = nullptr;
    std::int64_t chunk_end = 0;
    std::int64_t chunk_start = 0;
    kavno::bars::Bar bar;
    for (std::int64_t item = 0; item < count; ++item) {
        const std::int64_t table_row = rows.empty() ? item : rows[static_cast<std::size_t>(item)];
        // The chunk is looked up again only when a row falls outside the cached one. A group's
        // rows ascend, so most rows cost one comparison.
        if (chunk == nullptr || table_row < chunk_start || table_row >= chunk_end) {
            std::int64_t within = 0;
            chunk = &columns.locate(table_row, within);
            chunk_start = table_row - within;
            chunk_end = chunk_start + chunk->rows;
        }
        const Chunk& at = *chunk;
        const std::int64_t row = table_row - chunk_start;
        auto refuse = [&](BarField field, const std::string& what) {
            return Problem{Problem::Kind::Value, column_of(request, field) + ", row " +
                                                     std::to_string(columns.shown_from + table_row) + ": " + what};
        };
        // Times: every one within the years, a missing close time the open time plus the interval.
        for (const BarField field : {BarField::OpenTime, BarField::CloseTime}) {
            const Column& column = at[field];
            if (!column.present) continue;
            const std::int64_t raw = column.integer(row);
            Time& time = field == BarField::OpenTime ? bar.open_time : bar.close_time;
            // A uint64 time at or above 2^63 comes back negative from integer(). It is reported
            // with its unsigned value and refused, as is any value to_time cannot place within the
            // years. The time_unit= hint is added only for plain integer columns, whose unit was
            // assumed.
            const bool wrapped = column.storage == Storage::U64 && raw < 0;
            if (wrapped || !kavno::bars::to_time(raw, column.unit, time)) {
                std::string value = wrapped ? std::to_string(static_cast<std::uint64_t>(raw)) : std::to_string(raw);
                return refuse(field, value + " " + std::string(kavno::bars::unit_names[static_cast<std::size_t>(column.unit)]) +
                                         " is " + std::string(kavno::bars::years_text) +
                                         (!column.typed_time
                                              ? "; if the column counts another unit, pass time_unit="
                                              : ""));
            }
        }
        // A missing close time is the open plus close_after_ms, which merge() and _series() set to
        // the interval less one millisecond. That sum may leave the years even when the open does
        // not.
        if (!at[BarField::CloseTime].present) {
            bar.close_time = bar.open_time.plus_milliseconds(request.close_after_ms);
            if (!kavno::bars::within_years(bar.close_time)) {
                return refuse(BarField::OpenTime, kavno::bars::time_text(bar.open_time) + " opens a bar that closes " +
                                                   std::string(kavno::bars::years_text));
            }
        }
        // numbers[n] pairs with BarField n + 2, so the enum must list open, high, low, close,
        // volume and amount in this order after the two times. Absent fields read as 0.0.
        double* numbers[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume, &bar.amount};
        for (std::size_t n = 0; n < 6; ++n) {
            const auto field = static_cast<BarField>(n + 2);
            const Column& column = at[field];
            if (!column.present) {
                *numbers[n] = 0.0;
                continue;
            }
            // Only 64-bit integer storages can hold values a double cannot represent exactly. A
            // uint64 is compared as unsigned, so a value above 2^63 is not mistaken for a
            // negative.
            if (column.storage == Storage::I64 || column.storage == Storage::U64) {
                const std::int64_t raw = column.integer(row);
                const bool exact = column.storage == Storage::I64 ? raw >= -exact_limit && raw <= exact_limit
                                                                  : static_cast<std::uint64_t>(raw) <= exact_limit;
                if (!exact) {
                    return refuse(field, (column.storage == Storage::U64 ? std::to_string(static_cast<std::uint64_t>(raw))
                                                                         : std::to_string(raw)) +
                                             " is beyond 2**53, which a float64 cannot hold exactly");
                }
            }
            *numbers[n] = column.number(row);
        }
        const Column& trades = at[BarField::Trades];
        bar.trades = trades.present ? trades.integer(row) : 0;
        // A uint64 trade count of 2^63 or more reads as negative and is refused here. A signed
        // negative count is left to checker.accept.
        if (trades.present && trades.storage == Storage::U64 && bar.trades < 0) {
            return refuse(BarField::Trades, std::to_string(static_cast<std::uint64_t>(bar.trades)) + " is beyond 64 signed bits");
        }
        // On refusal, fault() names the field, and the message uses the user's column name and the
        // row as messages count it. Only the high and low rules get the check_high_low=False hint.
        if (!checker.accept(bar)) [[unlikely]] {
            const kavno::bars::Fault fault = checker.fault(bar);
            std::string problem = kavno::bars::describe(fault, request.name(fault.field), columns.shown_from + table_row);
            if (fault.field == BarField::High || fault.field == BarField::Low) {
                problem += "; pass check_high_low=False for a series that breaks this rule";
            }
            return Problem{Problem::Kind::Value, std::move(problem)};
        }
    }
    return std::nullopt;
}

// Times are written as a count of 1/per_second units: seconds × per_second plus nanoseconds
// divided by 10^9/per_second, so per_second must divide 10^9. With per_second 1,000,000, 10 s and
// 500,000 ns give 10,000,500. A missing close time is the open plus close_after_ms, missing trades
// write 0, and missing numbers 0.0.
void Chunk::write_field(std::byte* into, BarField field, std::int64_t row, std::int64_t close_after_ms,
                        std::int64_t per_second) const noexcept {
    const Column& column = (*this)[field];
    if (field == BarField::OpenTime || field == BarField::CloseTime) {
        const Time time = column.present ? column.time(row)
                                         : (*this)[BarField::OpenTime].time(row).plus_milliseconds(close_after_ms);
        const std::int64_t count = time.seconds * per_second + time.nanosecond / (1'000'000'000 / per_second);
        std::memcpy(into, &count, 8);
    } else if (field == BarField::Trades) {
        const std::int64_t count = column.present ? column.integer(row) : 0;
        std::memcpy(into, &count, 8);
    } else {
        const double number = column.present ? column.number(row) : 0.0;
        std::memcpy(into, &number, 8);
    }
}

void Chunk::write_fields(std::byte* into, BarField field, std::int64_t first, std::int64_t count,
                         std::int64_t close_after_ms, std::int64_t per_second) const noexcept {
    const Column& column = (*this)[field];
    const bool time = field == BarField::OpenTime || field == BarField::CloseTime;
    const Storage written = field == BarField::Trades ? Storage::I64 : Storage::F64;
    // A number or trade column already stored in the written type with an 8-byte stride is copied
    // in one memcpy.
    if (!time && column.present && column.storage == written && column.stride == 8) {
        std::memcpy(into, column.values + first * 8, static_cast<std::size_t>(count) * 8);
        return;
    }
    // A time of whole milliseconds or microseconds is a multiplication: its rows were checked to lie within the
    // years a datetime holds, so no count overflows.
    const Column& source = !time || column.present ? column : (*this)[BarField::OpenTime];
    // With per_second 1,000,000, a millisecond open of 1,000 and close_after_ms 59,999, per_unit
    // is 1,000 and shift 59,999,000, so the written close is 60,999,000 µs. Other units, or a
    // per_second that is not a multiple of a million, go row by row through write_field.
    if (time && source.storage == Storage::I64 && source.stride == 8 &&
        (source.unit == Unit::Milliseconds || source.unit == Unit::Microseconds) && per_second % 1'000'000 == 0) {
        const std::int64_t per_unit = per_second / (source.unit == Unit::Milliseconds ? 1'000 : 1'000'000);
        const std::int64_t shift = column.present ? 0 : close_after_ms * (per_second / 1'000);
        for (std::int64_t i = 0; i < count; ++i) {
            std::int64_t value;
            std::memcpy(&value, source.values + (first + i) * 8, 8);
            value = value * per_unit + shift;
            std::memcpy(into + i * 8, &value, 8);
        }
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) write_field(into + i * 8, field, first + i, close_after_ms, per_second);
}

Outcome check_rows(const Columns& columns, const Request& request, std::span<const std::int64_t> rows) {
    // The one pass is tried only for the whole table, and a table whose rows_checked is set skips
    // both passes. A group's rows, or a table the one pass does not take, go through
    // check_rows_with, which words the first fault.
    if (rows.empty() && (columns.rows_checked || holds_in_one_pass(columns, request))) return std::nullopt;
    kavno::bars::Checker checker(request.check_high_low);
    return check_rows_with(columns, request, rows, checker);
}

// carried holds each group's last close between batches, so data read in batches is held to the
// same order rule as one table. carried needs one entry per group, or one entry when groups is
// null.
Outcome check_batch(const Columns& columns, const Request& request, const Groups* groups, std::span<Carried> carried) {
    if (columns.chunks.empty()) return std::nullopt;
    const std::size_t count = groups != nullptr ? groups->groups.size() : 1;
    // One pass in the open times' own unit where the layout allows it, the carried closes in that unit.
    const Column& opens = columns.chunks.front()[BarField::OpenTime];
    // The one pass needs int64 open times in a unit finer than days and, with groups, a group for
    // every row.
    if (opens.storage == Storage::I64 && opens.unit != Unit::Days &&
        (groups == nullptr || groups->row_groups.size() == static_cast<std::size_t>(columns.rows))) {
        constexpr std::int64_t per_second_of[] = {1, 1'000, 1'000'000, 1'000'000'000};
        const std::int64_t units = per_second_of[static_cast<std::size_t>(opens.unit)];
        std::vector<std::int64_t> closes(count, INT64_MIN);
        for (std::size_t g = 0; g < count; ++g) {
            // A carried close is converted to the opens' unit, truncating anything finer: 1.5 s
            // carried into a seconds column becomes 1. Unknown closes stay INT64_MIN, which any
            // open above that value follows.
            if (carried[g].known) closes[g] = carried[g].close.seconds * units + carried[g].close.nanosecond / (1'000'000'000 / units);
        }
        // The one pass runs on this copy, so a refusal part-way leaves carried as it was for the
        // row-by-row pass below. On success the updated closes are converted back into carried.
        if (holds_in_one_pass(columns, request, groups, closes.data())) {
            for (std::size_t g = 0; g < count; ++g) {
                // A close still at INT64_MIN belongs to a group with neither a carried close nor
                // any rows in this batch, so it stays unknown.
                if (closes[g] != INT64_MIN) carried[g].known = kavno::bars::to_time(closes[g], opens.unit, carried[g].close);
            }
            return std::nullopt;
        }
    }
    // Row by row from each carried close: finds and words the fault, or reads a layout the one pass does not.
    for (std::size_t g = 0; g < count; ++g) {
        kavno::bars::Checker checker(request.check_high_low);
        // Each group gets a fresh checker, seeded with the group's carried close so the batch's
        // first bar must open after it.
        if (carried[g].known) checker.follow(carried[g].close);
        const std::span<const std::int64_t> rows = groups != nullptr ? std::span<const std::int64_t>(groups->groups[g].rows)
                                                                     : std::span<const std::int64_t>();
        if (Outcome problem = check_rows_with(columns, request, rows, checker)) {
            if (groups == nullptr) return problem;
            return Problem{problem->kind,
                           problem->message + " (in the bars of " + request.by + " " + groups->groups[g].text + ")"};
        }
        // known stays true once set, whatever previous_close reports, and becomes true when the
        // checker yields a close from this batch.
        carried[g].known = checker.previous_close(carried[g].close) || carried[g].known;
    }
    return std::nullopt;
}

Outcome check_groups(const Columns& columns, const Request& request, const Groups& groups) {
    // The fast path needs every table row assigned to a group. Otherwise each group is checked on
    // its own rows, in order of first appearance, and the first fault names the group's key.
    if (groups.row_groups.size() == static_cast<std::size_t>(columns.rows) && holds_in_one_pass(columns, request, &groups)) {
        return std::nullopt;
    }
    // A fault, or a layout the one pass does not read: each group on its own, which finds and words the first fault
    // of the first group (in order of appearance) that has one.
    for (const Groups::Group& group : groups.groups) {
        if (Outcome problem = check_rows(columns, request, group.rows)) {
            return Problem{problem->kind, problem->message + " (in the bars of " + request.by + " " + group.text + ")"};
        }
    }
    return std::nullopt;
}

}  // namespace feed
