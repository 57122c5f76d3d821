// The CSV reader's integer fields: read as std::from_chars reads them, for every text.
#include "check.hpp"
#include "kavno/csv.hpp"

#include <charconv>
#include <cstdint>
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

}  // namespace

TEST(integers_read_as_from_chars_reads_them) {
    for (const char* text : {"0", "-0", "1704067200000", "-1704067200000", "", "-", "--1", "+1", "12a", "1,2", " 1",
                             "999999999999999999", "1000000000000000000", "9223372036854775807",
                             "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                             "000000000000000000000000001", "123456789012345678,9", "1.5"}) {
        agrees(text);
    }
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 200'000; ++i) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t bits = state * 0x2545F4914F6CDD1Du;
        std::string text = (bits & 1 ? "-" : "") + std::to_string(bits >> (bits % 64));
        if ((bits >> 8) % 4 == 0) text += ",1.5";
        if ((bits >> 10) % 8 == 0) text.insert(text.size() / 2, 1, "x9 "[(bits >> 13) % 3]);
        agrees(text);
    }
}
