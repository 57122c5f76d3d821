// The CSV file of bars that kavno's tools share (kavno_feed.candles, examples/backtest.py, the demo engine):
// "open_time_ms,open,high,low,close,volume" rows, an optional header row of exactly those names and an optional
// UTF-8 byte order mark. The file is read as a stream, a block at a time, and every bar is checked by the bar
// rules as it is read; reading stops at the first fault with "FILE:LINE: what is wrong". Nothing here knows Python.
#pragma once

#include "kavno/bars.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#pragma GCC visibility push(hidden)  // one copy per binary (producer.hpp says why)

namespace kavno::bars {

struct CsvBar {
    std::int64_t open_ms;
    double open, high, low, close, volume;
};

// What is wrong with the input, as the user is to read it; `kind` tells a missing file and a failed read from
// what the file holds.
struct BadInput : std::runtime_error {
    enum class Kind { Missing, Unreadable, Content };
    BadInput(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
    Kind kind;
};

inline constexpr std::string_view csv_header = "open_time_ms,open,high,low,close,volume";
inline constexpr std::array<const char*, 6> csv_columns = {"open_time_ms", "open", "high", "low", "close", "volume"};

// A field as the message shows it: quoted, with bytes that would not print written as \xNN.
inline std::string shown(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (const char c : text.substr(0, 40)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\'') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out + (text.size() > 40 ? "...'" : "'");
}

// The whole field as a number of type T, or nothing: no sign but '-', no spaces, no trailing bytes.
template <class T>
bool parse_whole(std::string_view field, T& value) {
    const char* end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value);
    return error == std::errc() && stop == end && !field.empty();
}

// The name of a CSV column as messages give it: the time column is the file's "open_time_ms".
inline const char* csv_column(Field field) {
    switch (field) {
        case Field::OpenTime: return csv_columns[0];
        case Field::Open: return csv_columns[1];
        case Field::High: return csv_columns[2];
        case Field::Low: return csv_columns[3];
        case Field::Close: return csv_columns[4];
        default: return csv_columns[5];  // volume: the only other field a CSV bar's fault can name
    }
}

// Lines of a file read a block at a time: memory stays bounded by the longest line, whatever the file's size.
class LineReader {
public:
    explicit LineReader(const std::string& path) : path_(path) {
        struct stat status {};
        if (path.empty()) throw BadInput(BadInput::Kind::Missing, "'': no file named");
        if (::stat(path.c_str(), &status) != 0) {
            throw BadInput(errno == ENOENT ? BadInput::Kind::Missing : BadInput::Kind::Unreadable,
                           path + ": " + std::strerror(errno));
        }
        if (!S_ISREG(status.st_mode)) throw BadInput(BadInput::Kind::Unreadable, path + ": not a regular file");
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) throw BadInput(BadInput::Kind::Unreadable, path + ": " + std::strerror(errno));
    }

    // The next line without its end of line, a view valid until the next call; false at the end of the file.
    // A line that lies in the block read is not copied; one that runs past its end is gathered in `carry_`.
    bool next(std::string_view& line) {
        carry_.clear();
        for (bool any = false;; any = true) {
            if (position_ == filled_ && !fill()) {
                if (!any) return false;
                return finish(line, carry_);  // a last line without a newline
            }
            const char* start = block_ + position_;
            const auto* newline = static_cast<const char*>(std::memchr(start, '\n', filled_ - position_));
            const std::size_t length = newline ? static_cast<std::size_t>(newline - start) : filled_ - position_;
            if (carry_.size() + length > max_line) {
                throw BadInput(BadInput::Kind::Content, path_ + ":" + std::to_string(number_ + 1) +
                                                            ": a line longer than " + std::to_string(max_line) +
                                                            " bytes; this is no CSV file of bars");
            }
            position_ += length;
            if (newline != nullptr) {
                ++position_;
                if (!any) return finish(line, std::string_view(start, length));
                carry_.append(start, length);
                return finish(line, carry_);
            }
            carry_.append(start, length);
        }
    }

    std::size_t number() const noexcept { return number_; }  // of the line `next` gave last, from 1

private:
    static constexpr std::size_t max_line = 4096;

    bool fill() {
        filled_ = std::fread(block_, 1, sizeof block_, file_.get());
        position_ = 0;
        if (filled_ == 0 && std::ferror(file_.get())) {
            throw BadInput(BadInput::Kind::Unreadable, path_ + ": cannot be read: " + std::strerror(errno));
        }
        return filled_ != 0;
    }

    struct Close {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    std::string path_;
    std::unique_ptr<std::FILE, Close> file_;
    char block_[1 << 16];
    std::size_t filled_ = 0, position_ = 0, number_ = 0;

    std::string carry_;

    bool finish(std::string_view& line, std::string_view text) noexcept {
        ++number_;
        if (text.ends_with('\r')) text.remove_suffix(1);
        line = text;
        return true;
    }
};

// A decimal integer as std::from_chars reads it ('-' and digits, the longest run): up to 18 digits, which cannot
// overflow, are added up here, since from_chars checks every digit for overflow and costs a timestamp five times
// as much; a longer run, or none, is from_chars' to read.
inline std::from_chars_result read_integer(const char* at, const char* end, std::int64_t& value) {
    const char* digits = at != end && *at == '-' ? at + 1 : at;
    const char* limit = end - digits > 18 ? digits + 18 : end;
    const char* stop = digits;
    std::int64_t magnitude = 0;
    for (unsigned digit; stop != limit && (digit = static_cast<unsigned char>(*stop) - unsigned{'0'}) < 10; ++stop) {
        magnitude = magnitude * 10 + digit;
    }
    if (stop == digits || (stop != end && static_cast<unsigned>(static_cast<unsigned char>(*stop) - '0') < 10)) {
        return std::from_chars(at, end, value);
    }
    value = digits != at ? -magnitude : magnitude;
    return {stop, std::errc()};
}

// A decimal number as std::from_chars reads it, where that is one division: a sign, at most 19 digits with or
// without a point, no exponent, the digits' value below 2^53 and at most 22 places after the point. Both are then
// exact doubles and IEEE division rounds their quotient correctly (Clinger's fast path), which is the value
// from_chars gives; from_chars reads anything else. Prices and volumes are written this way, and from_chars costs
// four times as much for them.
inline std::from_chars_result read_number(const char* at, const char* end, double& value) {
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* stop = at != end && *at == '-' ? at + 1 : at;
    std::uint64_t digits = 0;
    int count = 0, places = 0;
    for (; stop != end && static_cast<unsigned char>(*stop - '0') < 10 && count < 19; ++stop, ++count) {
        digits = digits * 10 + static_cast<unsigned>(*stop - '0');
    }
    if (stop != end && *stop == '.') {
        for (++stop; stop != end && static_cast<unsigned char>(*stop - '0') < 10 && count < 19; ++stop, ++count) {
            digits = digits * 10 + static_cast<unsigned>(*stop - '0');
            ++places;
        }
    }
    const bool more = stop != end && (static_cast<unsigned char>(*stop - '0') < 10 || *stop == '.' || *stop == 'e' ||
                                      *stop == 'E');
    if (count == 0 || more || digits > (std::uint64_t{1} << 53) || places > 22) return std::from_chars(at, end, value);
    const double magnitude = static_cast<double>(digits) / powers[places];
    value = *at == '-' ? -magnitude : magnitude;
    return {stop, std::errc()};
}

// The six fields of a line read straight into `bar`, each number ending at the comma that ends its field: false for
// any line that is not exactly that, which the careful reading below then words.
inline bool read_fields(std::string_view text, CsvBar& bar) {
    const char* const end = text.data() + text.size();
    std::from_chars_result read = read_integer(text.data(), end, bar.open_ms);
    if (read.ec != std::errc() || read.ptr == end || *read.ptr != ',') return false;
    double* const numbers[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume};
    for (std::size_t i = 0; i < 5; ++i) {
        read = read_number(read.ptr + 1, end, *numbers[i]);
        if (read.ec != std::errc() || (i < 4 ? read.ptr == end || *read.ptr != ',' : read.ptr != end)) return false;
    }
    return true;
}

// Reads and checks every bar of the file, handing each to `take` in file order; each bar closes at
// open + interval - 1 ms.
template <class Take>
void read_csv_bars(const std::string& path, std::int64_t interval_ms, bool check_high_low, Take&& take) {
    auto reader = std::make_unique<LineReader>(path);
    // The rules on milliseconds as they are read; a bar that breaks one goes through the checker, which words it.
    constexpr std::int64_t lowest_ms = first_second * 1000;
    constexpr std::int64_t highest_ms = (last_second + 1) * 1000 - 1;
    const std::int64_t latest_open_ms = interval_ms >= 1 ? highest_ms - (interval_ms - 1) : lowest_ms - 1;
    bool has_previous = false;
    std::int64_t previous_close_ms = 0;
    std::int64_t taken = 0;
    std::string_view line;
    while (reader->next(line)) {
        const std::size_t number = reader->number();
        std::string_view text = line;
        if (number == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        if (number == 1 && text == csv_header) continue;
        // Where a fault is, made only for a fault: "bars.csv:12: " and "row 10".
        const auto where = [&] { return path + ":" + std::to_string(number) + ": "; };
        const auto row = [&] { return "row " + std::to_string(taken); };
        CsvBar bar{};
        if (!read_fields(text, bar)) [[unlikely]] {
            if (text.empty()) throw BadInput(BadInput::Kind::Content, where() + "an empty line");
            std::string_view fields[6];
            std::size_t count = 0;
            for (std::string_view remaining = text;; ++count) {
                const std::size_t comma = remaining.find(',');
                if (count < 6) fields[count] = remaining.substr(0, comma);
                if (comma == std::string_view::npos) {
                    ++count;
                    break;
                }
                remaining.remove_prefix(comma + 1);
            }
            if (count != 6) {
                throw BadInput(BadInput::Kind::Content, where() + "expected 6 comma-separated fields (" +
                                                            std::string(csv_header) + "), found " + std::to_string(count));
            }
            if (!parse_whole(fields[0], bar.open_ms)) {
                throw BadInput(BadInput::Kind::Content, where() + "column 'open_time_ms', " + row() + ": " +
                                                            shown(fields[0]) + " is not a whole number of milliseconds");
            }
            double* values[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume};
            for (std::size_t i = 0; i < 5; ++i) {
                if (!parse_whole(fields[i + 1], *values[i])) {
                    throw BadInput(BadInput::Kind::Content, where() + "column '" + csv_columns[i + 1] + "', " + row() +
                                                                ": " + shown(fields[i + 1]) + " is not a number");
                }
            }
        }
        if (bar.open_ms >= lowest_ms && bar.open_ms <= latest_open_ms && (!has_previous || bar.open_ms > previous_close_ms) &&
            std::isfinite(bar.open) && std::isfinite(bar.high) && std::isfinite(bar.low) && std::isfinite(bar.close) &&
            std::isfinite(bar.volume) && bar.volume >= 0 &&
            (!check_high_low || (bar.low <= std::min(bar.open, bar.close) && std::max(bar.open, bar.close) <= bar.high)))
            [[likely]] {
            previous_close_ms = bar.open_ms + (interval_ms - 1);
            has_previous = true;
            take(bar);
            ++taken;
            continue;
        }
        Checker checker(check_high_low);
        if (has_previous) {  // the bar before, as far as the rule of order needs it
            Time close;
            to_time(previous_close_ms, Unit::Milliseconds, close);
            checker.follow(close);
        }
        Bar checked;
        std::int64_t close_ms = 0;
        if (!to_time(bar.open_ms, Unit::Milliseconds, checked.open_time) ||
            __builtin_add_overflow(bar.open_ms, interval_ms - 1, &close_ms) ||
            !to_time(close_ms, Unit::Milliseconds, checked.close_time)) {
            throw BadInput(BadInput::Kind::Content, where() + "column 'open_time_ms', " + row() + ": " +
                                                        std::to_string(bar.open_ms) + " ms is " +
                                                        std::string(years_text));
        }
        checked.open = bar.open;
        checked.high = bar.high;
        checked.low = bar.low;
        checked.close = bar.close;
        checked.volume = bar.volume;
        if (checker.accept(checked)) {  // the two readings of the rules agree; this keeps the file's bars if not
            previous_close_ms = close_ms;
            has_previous = true;
            take(bar);
            ++taken;
            continue;
        }
        const Fault fault = checker.fault(checked);
        throw BadInput(BadInput::Kind::Content, where() + describe(fault, csv_column(fault.field), taken));
    }
    if (taken == 0) throw BadInput(BadInput::Kind::Content, path + ": no bars");
}

// Every bar of the file, read and checked as read_csv_bars reads them.
inline std::vector<CsvBar> read_csv(const std::string& path, std::int64_t interval_ms, bool check_high_low = true) {
    std::vector<CsvBar> bars;
    read_csv_bars(path, interval_ms, check_high_low, [&](const CsvBar& bar) { bars.push_back(bar); });
    return bars;
}

}  // namespace kavno::bars

#pragma GCC visibility pop
