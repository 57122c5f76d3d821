// The CSV reader's fields: integers and numbers read as std::from_chars reads them, for every text.
#include "check.hpp"
#include "kavno/csv.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The same answer as from_chars: error, where it stops and, when it read one, the value.
void agrees(const std::string& text) {
    std::int64_t ours = 7, theirs = 7;
    const auto read = kavno::bars::read_integer(text.data(), text.data() + text.size(), ours);
    const auto expected = std::from_chars(text.data(), text.data() + text.size(), theirs);
    CHECK_EQ(static_cast<int>(read.ec), static_cast<int>(expected.ec));
    CHECK_EQ(read.ptr - text.data(), expected.ptr - text.data());
    if (expected.ec == std::errc()) CHECK_EQ(ours, theirs);
}

// The same double, to the bit, and the same stop.
void agrees_on_number(const std::string& text) {
    double ours = 7, theirs = 7;
    const auto read = kavno::bars::read_number(text.data(), text.data() + text.size(), ours);
    const auto expected = std::from_chars(text.data(), text.data() + text.size(), theirs);
    CHECK_EQ(static_cast<int>(read.ec), static_cast<int>(expected.ec));
    CHECK_EQ(read.ptr - text.data(), expected.ptr - text.data());
    if (expected.ec == std::errc() && std::memcmp(&ours, &theirs, sizeof ours) != 0) {
        CHECK_EQ(ours, theirs);
        std::fprintf(stderr, "  for '%s'\n", text.c_str());
    }
}

std::uint64_t next(std::uint64_t& state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Du;
}

}  // namespace

TEST(numbers_read_as_from_chars_reads_them) {
    for (const char* text : {"0", "-0", "0.0", "-0.0", "42000.5", "1.", ".5", "-.5", ".", "-", "", "5..1", "1.5e3",
                             "1e5", "1E-5", "1.5e", "inf", "-inf", "nan", "1,2", "9007199254740992", "9007199254740993",
                             "0.1", "0.30000000000000004", "123456789012345678", "1234567890123456789",
                             "12345678901234567890", "0.0000000000000000000001", "0.00000000000000000000001",
                             "1.7976931348623157", "4.9406564584124654", "1.5x", "00000000000000000001.5"}) {
        agrees_on_number(text);
    }
    // Prices, volumes and times as files hold them, and texts around them: every length of whole part and
    // fraction, signs, exponents, stray bytes.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 1'000'000; ++i) {
        const std::uint64_t bits = next(state);
        std::string whole = std::to_string(next(state) >> (bits % 64));
        std::string fraction = std::to_string(next(state) >> (bits >> 6) % 64);
        // Built by appending: GCC 12 warns falsely of overlapping copies in `"-" + string` under sanitizers.
        if ((bits >> 12) % 3 == 0) fraction.insert(0, (bits >> 14) % 12, '0');
        std::string text;
        if ((bits >> 18) % 4 == 0) text.push_back('-');
        if ((bits >> 20) % 8 != 0) text.append(whole);
        if ((bits >> 23) % 4 != 0) text.append(1, '.').append(fraction.substr(0, (bits >> 25) % 24));
        if ((bits >> 30) % 16 == 0) text.append(1, 'e').append(std::to_string(static_cast<int>((bits >> 34) % 40) - 20));
        if ((bits >> 40) % 8 == 0) text += ",1";
        if ((bits >> 43) % 32 == 0) text.insert(text.size() / 2, 1, ".e-x"[(bits >> 48) % 4]);
        agrees_on_number(text);
    }
}

TEST(integers_read_as_from_chars_reads_them) {
    for (const char* text : {"0", "-0", "1704067200000", "-1704067200000", "", "-", "--1", "+1", "12a", "1,2", " 1",
                             "999999999999999999", "1000000000000000000", "9223372036854775807",
                             "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                             "000000000000000000000000001", "123456789012345678,9", "1.5"}) {
        agrees(text);
    }
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 200'000; ++i) {
        const std::uint64_t bits = next(state);
        std::string text;
        if (bits & 1) text.push_back('-');
        text.append(std::to_string(bits >> (bits % 64)));
        if ((bits >> 8) % 4 == 0) text += ",1.5";
        if ((bits >> 10) % 8 == 0) text.insert(text.size() / 2, 1, "x9 "[(bits >> 13) % 3]);
        agrees(text);
    }
}
