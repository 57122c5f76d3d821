// The floor of reading a CSV file of bars: the file read a block at a time, as kavno reads it, and each line's six
// fields parsed by std::from_chars in a bare loop; no rules, no message, nothing kept but a count.
#include <Python.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" PyObject* csv_from_chars(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    PyObject* converted = nullptr;
    if (nargs != 1 || !PyUnicode_FSConverter(args[0], &converted)) return nullptr;
    std::FILE* file = std::fopen(PyBytes_AS_STRING(converted), "rb");
    Py_DECREF(converted);
    if (file == nullptr) return PyErr_SetFromErrno(PyExc_OSError);
    static char block[1 << 16];
    std::string carry;
    std::int64_t rows = 0;
    double sum = 0;
    auto parse = [&](const char* at, const char* end) {
        std::int64_t time = 0;
        auto read = std::from_chars(at, end, time);
        for (int field = 0; field < 5 && read.ptr < end; ++field) {
            double value = 0;
            read = std::from_chars(read.ptr + 1, end, value);
            sum += value;
        }
        rows += read.ec == std::errc() ? 1 : 0;
    };
    for (std::size_t filled; (filled = std::fread(block, 1, sizeof block, file)) > 0;) {
        const char* at = block;
        const char* const end = block + filled;
        while (const auto* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) {
            if (carry.empty()) {
                parse(at, newline);
            } else {
                carry.append(at, newline);
                parse(carry.data(), carry.data() + carry.size());
                carry.clear();
            }
            at = newline + 1;
        }
        carry.append(at, end);
    }
    std::fclose(file);
    return PyLong_FromLongLong(rows + (sum == -1.0 ? 1 : 0));  // the sum is used, so no parse is left out
}
