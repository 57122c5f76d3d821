// kavno_host: an engine in miniature. It starts CPython, loads a strategy (examples/strategy.py by default), feeds
// it candles (a generated series or a CSV file), fills the orders it asks for through the engine core that
// kavno_backtest shares (engine/: at the next bar's open by default, with the cash it has), hands it Order and
// Position records, and reports. Bad input, bad options and a failing strategy end it with a message and a
// non-zero exit status: 2 for input and options, 1 for the strategy.
//
// Built as any engine that embeds CPython is: from the headers and CMake package the kavno wheel installs, linking
// libpython and nothing of kavno's. It runs in a Python environment (the one it was built against, or --python's)
// and imports the kavno installed there; the bars are read and checked by kavno's public bar rules and CSV reader.
#include "bars.hpp"
#include "broker.hpp"
#include "kavno/producer.hpp"
#include "stats.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* usage =
    "usage: kavno_host [--candles N | --csv FILE] [--code CODE] [--interval Min1|Min5|Min15|Hour1|Day1]\n"
    "                  [--strategy FILE] [--log N] [--python PATH] [--cash X] [--fee X] [--fill next_open|close]\n"
    "                  [--orders FILE]\n"
    "  --candles N     replay N generated bars (1 to 10000000; 100000 by default)\n"
    "  --csv FILE      replay the bars of FILE: open_time_ms,open,high,low,close,volume per line\n"
    "  --code CODE     the trading code the bars are of (BTCUSDT by default)\n"
    "  --interval I    the bars' period (Min1 by default); close_time is open_time + I - 1 ms\n"
    "  --strategy FILE the strategy module (examples/strategy.py by default)\n"
    "  --log N         print the first N lines of the strategy's log (6 by default)\n"
    "  --python PATH   the Python executable whose environment to run in (its venv, its installed kavno)\n"
    "  --cash X        the starting cash (100000 by default)\n"
    "  --fee X         the fee, a fraction of each fill's value (0.001 by default)\n"
    "  --fill RULE     next_open (the next bar's open, by default) or close (the close of the bar of the order)\n"
    "  --orders FILE   write every order to FILE as CSV, numbers to 17 digits\n";

// The member of CandleInterval named `name`, as kavno's list of enumerations names them.
std::optional<kavno::CandleInterval> interval_named(std::string_view name) {
    const kavno::EnumerationDescription& intervals =
        kavno::enumerations[static_cast<std::size_t>(kavno::EnumerationId::CandleInterval)];
    for (std::uint8_t member = 0; member < intervals.member_count; ++member) {
        if (name == intervals.members[member]) return static_cast<kavno::CandleInterval>(member);
    }
    return std::nullopt;
}

struct Options {
    std::optional<std::size_t> candles;
    std::optional<std::string> csv;  // a file of bars, or none for generated bars
    std::string code = "BTCUSDT";
    kavno::CandleInterval interval = kavno::CandleInterval::Min1;
    std::string strategy = KAVNO_EXAMPLES_DIR "/strategy.py";
    std::size_t log_lines = 6;
    std::string python = KAVNO_PYTHON;  // the environment's interpreter: its prefix, site-packages and kavno
    kavno::engine::Settings settings{.cash = 100'000.0};
    std::optional<std::string> orders;  // where to write every order
};

[[noreturn]] void bad_input(const std::string& message);

double number_option(std::string_view name, std::string_view text, double low, double high) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !(value >= low && value < high)) {
        bad_input(std::string(name) + ": " + kavno::bars::shown(text) + " is not a number from " +
                  kavno::bars::shown(std::to_string(low)) + " up to " + kavno::bars::shown(std::to_string(high)));
    }
    return value;
}

[[noreturn]] void bad_input(const std::string& message) {
    std::fprintf(stderr, "kavno_host: %s\n", message.c_str());
    std::exit(2);
}

std::size_t count_option(std::string_view name, std::string_view text, std::size_t low, std::size_t high) {
    std::size_t value = 0;
    if (!kavno::bars::parse_whole(text, value) || value < low || value > high) {
        bad_input(std::string(name) + ": " + kavno::bars::shown(text) + " is not a count from " + std::to_string(low) +
                  " to " + std::to_string(high));
    }
    return value;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) bad_input(std::string(arg) + " needs a value (kavno_host --help lists the options)");
        const std::string_view value = argv[++i];
        if (arg == "--candles") {
            options.candles = count_option(arg, value, 1, 10'000'000);
        } else if (arg == "--csv") {
            if (value.empty()) bad_input("--csv: '' names no file");
            options.csv = value;
        } else if (arg == "--code") {
            if (value.empty() || !kavno::is_utf8(value)) bad_input("--code: " + kavno::bars::shown(value) + " is no code");
            options.code = value;
        } else if (arg == "--interval") {
            const std::optional<kavno::CandleInterval> known = interval_named(value);
            if (!known) bad_input("--interval: " + kavno::bars::shown(value) + " is not one of Min1, Min5, Min15, Hour1, Day1");
            options.interval = *known;
        } else if (arg == "--strategy") {
            options.strategy = value;
        } else if (arg == "--log") {
            options.log_lines = count_option(arg, value, 0, 1'000'000);
        } else if (arg == "--python") {
            options.python = value;
        } else if (arg == "--cash") {
            options.settings.cash = number_option(arg, value, 1e-9, 1e15);
        } else if (arg == "--fee") {
            options.settings.fee = number_option(arg, value, 0, 1);
        } else if (arg == "--fill") {
            if (value != "next_open" && value != "close") {
                bad_input("--fill: " + kavno::bars::shown(value) + " is not next_open or close");
            }
            options.settings.fill = value == "close" ? kavno::engine::FillRule::Close : kavno::engine::FillRule::NextOpen;
        } else if (arg == "--orders") {
            if (value.empty()) bad_input("--orders: '' names no file");
            options.orders = value;
        } else {
            bad_input("unknown option " + kavno::bars::shown(arg) + " (kavno_host --help lists the options)");
        }
    }
    if (options.candles && options.csv) bad_input("--candles and --csv exclude each other");
    return options;
}

// A Python failure ends the run: what failed, then the exception with its traceback. A SystemExit raised by the
// strategy is a failure like any other, not a way to end the engine quietly.
[[noreturn]] void strategy_failed(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "kavno_host: %s\n", what.c_str());
    if (PyObject* error = PyErr_GetRaisedException()) {
        if (PyErr_GivenExceptionMatches(error, PyExc_SystemExit)) {
            std::fprintf(stderr, "kavno_host: the strategy called sys.exit(); the run is incomplete\n");
        }
        PyErr_DisplayException(error);
        Py_DECREF(error);
    }
    std::fflush(stderr);
    std::exit(1);
}

// A method of the strategy, looked up at its first call and kept for the run, not looked up for every bar.
struct Method {
    const char* name;
    PyObject* bound = nullptr;  // the strategy's bound method
    bool looked = false;

    PyObject* get(PyObject* strategy) {
        if (bound == nullptr) bound = PyObject_GetAttrString(strategy, name);
        return bound;
    }
    // Whether the strategy has it: on_order and on_position are optional.
    bool present(PyObject* strategy) {
        if (!looked) {
            looked = true;
            bound = PyObject_GetAttrString(strategy, name);
            if (bound == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
            if (bound == Py_None) Py_CLEAR(bound);
        }
        return bound != nullptr || PyErr_Occurred();  // a failing lookup shows in the call
    }
};
Method on_candle{"on_candle"}, on_order{"on_order"}, on_position{"on_position"};

// kavno.TradeSide, looked up once for the run.
PyTypeObject* trade_side_class() {
    static PyObject* found = nullptr;
    if (found == nullptr) {
        PyObject* kavno_module = PyImport_ImportModule("kavno");
        found = kavno_module ? PyObject_GetAttrString(kavno_module, "TradeSide") : nullptr;
        Py_XDECREF(kavno_module);
        if (found == nullptr || !PyType_Check(found)) strategy_failed("kavno.TradeSide is not a class");
    }
    return reinterpret_cast<PyTypeObject*>(found);
}

std::string at_bar(std::size_t index) { return "at bar " + std::to_string(index + 1); }

// Calls a method of the strategy with one argument (stolen) and gives its result; `index` says where, on failure.
PyObject* call(PyObject* strategy, Method& method, PyObject* argument, std::size_t index) {
    if (argument == nullptr) {
        strategy_failed(std::string("could not make the record for ") + method.name + " " + at_bar(index));
    }
    PyObject* bound = method.get(strategy);
    PyObject* arguments[2] = {nullptr, argument};  // a free place before the argument, for the method's self
    PyObject* result =
        bound ? PyObject_Vectorcall(bound, arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr) : nullptr;
    Py_DECREF(argument);
    if (result == nullptr) strategy_failed(std::string("strategy.") + method.name + " failed " + at_bar(index));
    return result;
}

// The strategy file, loaded by its path under a name of its own (a file named os.py is not the standard os), with
// its folder on sys.path for the modules beside it.
PyObject* load_strategy(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    PyObject* sys_path = PySys_GetObject("path");  // borrowed
    PyObject* entry = PyUnicode_DecodeFSDefault(directory.c_str());
    if (sys_path == nullptr || entry == nullptr || PyList_Insert(sys_path, 0, entry) < 0) {
        strategy_failed("cannot put " + directory + " on sys.path");
    }
    Py_DECREF(entry);
    static constexpr const char* loader =
        "import importlib.util, sys\n"
        "def load(path):\n"
        "    spec = importlib.util.spec_from_file_location('kavno_strategy', path)\n"
        "    if spec is None or spec.loader is None:\n"
        "        raise ImportError(f'{path} is no Python file')\n"
        "    module = importlib.util.module_from_spec(spec)\n"
        "    sys.modules['kavno_strategy'] = module\n"
        "    spec.loader.exec_module(module)\n"
        "    return module\n";
    PyObject* globals = PyDict_New();
    PyObject* ran = globals ? PyRun_String(loader, Py_file_input, globals, globals) : nullptr;
    Py_XDECREF(ran);
    PyObject* load = globals ? PyDict_GetItemString(globals, "load") : nullptr;  // borrowed
    PyObject* loaded = load ? PyObject_CallFunction(load, "s", path.c_str()) : nullptr;
    Py_XDECREF(globals);
    if (loaded == nullptr) strategy_failed("cannot import the strategy " + path);
    PyObject* strategy = PyObject_CallMethod(loaded, "create", nullptr);
    Py_DECREF(loaded);
    if (strategy == nullptr) strategy_failed("strategy.create() failed");
    return strategy;
}

// Where the strategy's method is written, "FILE:LINE", for messages about what it gave.
std::string defined_at(PyObject* strategy, const char* method) {
    PyObject* saved = PyErr_GetRaisedException();
    std::string where;
    PyObject* bound = PyObject_GetAttrString(strategy, method);
    PyObject* function = bound ? PyObject_GetAttrString(bound, "__func__") : nullptr;
    PyObject* code = function ? PyObject_GetAttrString(function, "__code__") : nullptr;
    PyObject* file = code ? PyObject_GetAttrString(code, "co_filename") : nullptr;
    PyObject* line = code ? PyObject_GetAttrString(code, "co_firstlineno") : nullptr;
    const char* file_text = file && PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : nullptr;
    if (file_text != nullptr && line != nullptr && PyLong_Check(line)) {
        where = std::string(file_text) + ":" + std::to_string(PyLong_AsLong(line));
    }
    for (PyObject* held : {bound, function, code, file, line}) Py_XDECREF(held);
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
    return where.empty() ? std::string("the strategy") : where;
}

void start_python(const Options& options) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    // As if that executable ran: its prefix, and its venv (pyvenv.cfg beside it) with the site-packages.
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, options.python.c_str());
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

// One instrument's run through the engine core: the bars' orders fill as the core says, and what changed goes to the
// strategy as Order and Position records. The code was checked once, for every record.
struct Run {
    explicit Run(const kavno::engine::Settings& settings, const std::string& code) : broker(settings) {
        broker.add_instrument(code);
    }
    kavno::engine::Broker broker;
    std::vector<kavno::engine::Change> changes;
};

// Hands the strategy every change: each order's record as it became, and after a fill the position's.
void hand_over(PyObject* strategy, Run& run, kavno::TextView code, std::size_t index) {
    const std::vector<kavno::engine::Change> changes = std::move(run.changes);
    run.changes.clear();
    for (const kavno::engine::Change& change : changes) {
        const kavno::engine::Order& order = run.broker.orders()[change.order];
        const bool filled = change.status == kavno::OrderStatus::Filled;
        const std::string id = std::to_string(change.order + 1);
        if (on_order.present(strategy)) Py_DECREF(call(strategy, on_order,
                       kavno::make_order({id, kavno::TradeKind::Spot, order.type, order.side, code, change.status,
                                          order.volume, order.price, filled ? order.filled_volume : 0.0,
                                          filled ? order.filled_price : 0.0, filled ? order.fee : 0.0,
                                          kavno::Milliseconds{order.create_ms}}),
                       index));
        if (change.instrument == kavno::engine::no_instrument || !on_position.present(strategy)) continue;
        const kavno::engine::Position& position = change.position;
        Py_DECREF(call(strategy, on_position,
                       kavno::make_position({kavno::TradeKind::Spot, code,
                                             position.volume < 0 ? kavno::TradeSide::Short : kavno::TradeSide::Long,
                                             std::fabs(position.volume), position.price, 1}),
                       index));
    }
}

// One bar: its open fills the open orders, then the strategy sees it and may ask for a market order.
void replay(PyObject* strategy, const Options& options, kavno::TextView code, const kavno::bars::CsvBar& bar,
            std::size_t index, Run& run) {
    const std::int64_t close_ms = bar.open_ms + kavno::interval_milliseconds(options.interval) - 1;
    const kavno::engine::Bar core_bar{bar.open_ms, close_ms, bar.open, bar.high, bar.low, bar.close};
    run.broker.open_bar(0, core_bar, run.changes);
    if (!run.changes.empty()) hand_over(strategy, run, code, index);
    run.broker.close_bar(0, core_bar);
    PyObject* signal = call(strategy, on_candle,
                            kavno::make_candle({kavno::TradeKind::Spot, code, options.interval,
                                                kavno::Milliseconds{bar.open_ms}, kavno::Milliseconds{close_ms},
                                                bar.open, bar.high, bar.low, bar.close, bar.volume,
                                                bar.volume * bar.close, 100}),
                            index);
    if (signal != Py_None) {
        PyObject* side_object = nullptr;
        double volume = 0.0;
        if (!PyArg_ParseTuple(signal, "Od;on_candle gives None or (TradeSide, volume)", &side_object, &volume)) {
            strategy_failed("strategy.on_candle gave something else " + at_bar(index));
        }
        // A side is what kavno's comparisons take for one: a TradeSide member, or the int of one.
        const bool is_side = Py_IS_TYPE(side_object, trade_side_class()) || PyLong_Check(side_object);
        PyObject* side_number = is_side ? PyNumber_Long(side_object) : nullptr;  // int(TradeSide)
        const long side_value = side_number ? PyLong_AsLong(side_number) : -1;
        Py_XDECREF(side_number);
        if (side_value < 0 || side_value > 1 || PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%R (%.200s) is no side: a TradeSide member, 0 or 1", side_object,
                         Py_TYPE(side_object)->tp_name);
            strategy_failed("strategy.on_candle gave a side that is no TradeSide " + at_bar(index) + " (on_candle is at " +
                            defined_at(strategy, "on_candle") + ")");
        }
        run.broker.submit(code.text(), static_cast<kavno::TradeSide>(side_value), volume, std::nullopt, close_ms,
                          run.changes);
        hand_over(strategy, run, code, index);
    }
    Py_DECREF(signal);
    run.broker.record_equity(close_ms);
}

// Every order as CSV, numbers to 17 significant digits: what a comparison of two engines' fills reads.
void write_orders(const std::string& path, const kavno::engine::Broker& broker) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) bad_input("--orders " + path + ": " + std::strerror(errno));
    std::fputs("id,code,type,side,status,volume,price,filled_volume,filled_price,fee,create_time_ms,reason\n", file);
    const auto& orders = broker.orders();
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const kavno::engine::Order& o = orders[i];
        const auto name = [](kavno::EnumerationId which, auto value) {
            return kavno::enumerations[static_cast<std::size_t>(which)].members[static_cast<std::size_t>(value)];
        };
        std::fprintf(file, "%zu,%s,%s,%s,%s,%.17g,%.17g,%.17g,%.17g,%.17g,%lld,%s\n", i + 1, o.code.c_str(),
                     name(kavno::EnumerationId::TradeType, o.type), name(kavno::EnumerationId::TradeSide, o.side),
                     name(kavno::EnumerationId::OrderStatus, o.status), o.volume, o.price, o.filled_volume,
                     o.filled_price, o.fee, static_cast<long long>(o.create_ms), o.reason.c_str());
    }
    if (std::fclose(file) != 0) bad_input("--orders " + path + ": cannot be written");
}

// The strategy's log, a list of str, read whole before anything of the report is printed.
std::vector<std::string> read_log(PyObject* strategy) {
    PyObject* log = PyObject_GetAttrString(strategy, "log");
    if (log == nullptr) strategy_failed("the strategy has no log");
    if (!PyList_Check(log)) strategy_failed("strategy.log is not a list");
    std::vector<std::string> lines;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(log); ++i) {
        PyObject* line = PyList_GET_ITEM(log, i);
        Py_ssize_t size = 0;
        const char* text = PyUnicode_Check(line) ? PyUnicode_AsUTF8AndSize(line, &size) : nullptr;
        if (text == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_TypeError, "strategy.log[%zd] is a %.100s, not a str", i, Py_TYPE(line)->tp_name);
            }
            strategy_failed("the strategy's log cannot be printed");
        }
        lines.emplace_back(text, static_cast<std::size_t>(size));
    }
    Py_DECREF(log);
    return lines;
}

int run_engine(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    std::vector<kavno::bars::CsvBar> series;
    try {
        const std::int64_t interval_ms = kavno::interval_milliseconds(options.interval);
        series = options.csv ? kavno::bars::read_csv(*options.csv, interval_ms)
                             : demo::generated(options.candles.value_or(100'000), interval_ms);
    } catch (const kavno::bars::BadInput& error) {
        bad_input(error.what());
    } catch (const std::bad_alloc&) {
        bad_input(*options.csv + ": too many bars to hold in memory");
    }
    start_python(options);
    PyObject* strategy = load_strategy(options.strategy);

    const kavno::TextView code = *kavno::checked_text(options.code);  // --code was refused unless it is UTF-8

    Run run(options.settings, options.code);
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < series.size(); ++i) replay(strategy, options, code, series[i], i, run);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double last_close = series.back().close;
    if (options.orders) write_orders(*options.orders, run.broker);

    const std::vector<std::string> log = read_log(strategy);
    const kavno::engine::Statistics stats = kavno::engine::statistics(run.broker, 365.0);
    std::size_t filled = 0, rejected = 0;
    for (const kavno::engine::Order& order : run.broker.orders()) {
        filled += order.status == kavno::OrderStatus::Filled;
        rejected += order.status == kavno::OrderStatus::Rejected;
    }
    std::printf("kavno host: %zu candles through %s\n", series.size(), options.strategy.c_str());
    if (!options.csv) {
        std::printf("the bars are generated: a random walk with a built-in drift, not market data\n");
    }
    for (std::size_t i = 0; i < log.size() && i < options.log_lines; ++i) std::printf("  %s\n", log[i].c_str());
    if (log.size() > options.log_lines) std::printf("  ... %zu more\n", log.size() - options.log_lines);
    std::printf("orders filled: %zu (rejected: %zu)\n", filled, rejected);
    std::printf("round trips: %zu\n", stats.trades);
    std::printf("final position: %.4f %s at %.2f\n", run.broker.position(0).volume, options.code.c_str(), last_close);
    std::printf("fees: %.2f\n", run.broker.fees());
    std::printf("PnL: %.2f\n", stats.final_equity - options.settings.cash);
    std::printf("return: %+.2f%%, buy and hold: %+.2f%%\n", stats.total_return * 100, stats.buy_and_hold_return * 100);
    std::printf("candles per second: %.0f\n", seconds > 0 ? static_cast<double>(series.size()) / seconds : 0.0);
    for (Method* method : {&on_candle, &on_order, &on_position}) Py_CLEAR(method->bound);
    Py_DECREF(strategy);
    return Py_FinalizeEx() < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing may leave main as an exception: whatever escapes the run is reported, never a std::terminate.
    try {
        return run_engine(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kavno_host: out of memory\n");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavno_host: %s\n", error.what());
    }
    return 70;
}
