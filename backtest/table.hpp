// A table of a run's results (orders, positions, round trips, the equity curve) as named columns, handed out through
// the Arrow PyCapsule interface: pa.table(t), pl.DataFrame(t), duckdb.sql("SELECT * FROM t").
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace backtest {

struct Column {
    enum class Kind : std::uint8_t { Float64, Int64, Int32, Time, Duration, Text };
    std::string name;
    Kind kind;
    std::vector<double> floats;
    std::vector<std::int64_t> integers;  // Int64, Time and Duration (milliseconds)
    std::vector<std::int32_t> small;     // Int32
    std::vector<std::string> texts;
    std::vector<bool> missing;           // empty when every row has a value

    std::int64_t rows() const;
};

struct Columns {
    std::vector<Column> columns;
};

// A new table object over `columns` (null with the exception set).
PyObject* make_table(std::shared_ptr<const Columns> columns);

// Creates the table's type in `module`; once, at import.
bool add_table_type(PyObject* module);

}  // namespace backtest
