// kavno_backtest._engine: the loop of a backtest where the bars are touched, around the engine core (engine/) that
// the demo engine shares. A producer like any third-party one: it reads the bars' Candle records and makes Order
// and Position records through kavno's public headers. kavno_backtest.run() prepares its arguments and reads its
// results; a strategy meets the Broker, through which it places and cancels orders.
#include "table.hpp"

#include "broker.hpp"
#include "stats.hpp"

#include "boundary/entry.hpp"
#include "boundary/failure.hpp"
#include "boundary/lock.hpp"
#include "boundary/ownership.hpp"
#include "boundary/ref.hpp"
#include "kavno/producer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backtest {

namespace {

using kavno::Ref;
namespace engine = kavno::engine;

// Milliseconds in a day (86,400 s × 1,000), used to turn a millisecond time into its UTC day
// number and back: day 2 starts at 172,800,000.
constexpr std::int64_t day_ms = 86'400'000;

// Milliseconds since the epoch of a record's date-time; the day's start is kept, as bar after bar falls on one day.
struct Clock {
    // The year starts at the lowest int32 and the month and day at 0, so the first call never
    // matches the cache and always computes a day start.
    std::int32_t year = std::numeric_limits<std::int32_t>::min();
    std::uint8_t month = 0, day = 0;
    std::int64_t day_start_ms = 0;

    // Recomputes the day's start only when the date differs from the last call's, since bars
    // mostly follow one another within a day. Example: 1970-01-02 01:00:00 plus 500,000,000 ns
    // gives 1 × 86,400,000 + 3,600,000 + 500 = 90,000,500.
    std::int64_t ms(const kavno::UtcDateTime& time) {
        if (time.day != day || time.month != month || time.year != year) [[unlikely]] {
            year = time.year;
            month = time.month;
            day = time.day;
            day_start_ms = kavno::days_from_civil(year, month, day) * day_ms;
        }
        // The LL literals keep the sum in 64 bits. Nanoseconds are truncated to whole
        // milliseconds, so 999,999 ns adds 0.
        return day_start_ms + time.hour * 3'600'000LL + time.minute * 60'000LL + time.second * 1'000LL +
               time.nanosecond / 1'000'000;
    }
};

// The instruments by code: open addressing on a fingerprint of the code's first 8 bytes and its length, which for a
// code of up to 8 bytes (most are) is the code itself, so that finding one is a multiplication and a comparison or
// two. Longer codes are compared in full.
class Instruments {
public:
    // Marks both a failed lookup and an empty slot, whose index field holds it.
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    // Probes linearly from the fingerprint's home slot, wrapping with the mask, and stops at the
    // first empty slot. The loop always ends because add keeps at most half the slots full. An
    // empty table has no mask to take, hence the first check.
    std::size_t find(std::string_view code) const noexcept {
        if (slots_.empty()) return none;
        const std::uint64_t print = fingerprint(code);
        for (std::size_t at = place(print);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (slot.index == none) return none;
            // For a code of up to 8 bytes, a matching fingerprint is taken as the match. A longer
            // code must also match the stored text, because only its first 8 bytes reach the
            // fingerprint.
            if (slot.print == print && (code.size() <= 8 || slot.code == code)) return slot.index;
        }
    }

    // Grows before inserting whenever one more entry would fill more than half the slots. The
    // first add grows from 0 to 16 slots. With 16 slots the 9th add gives (8+1)×2 = 18 > 16, which
    // moves the table to 32. Duplicates are not checked here; instrument_of looks a code up before
    // adding it.
    void add(std::string_view code, std::size_t index) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        insert(Slot{fingerprint(code), std::string(code), index});
        ++count_;
    }

private:
    // A slot is empty while its index is none. The code text is kept so that longer codes can be
    // compared in full.
    struct Slot {
        std::uint64_t print = 0;
        std::string code;
        std::size_t index = none;
    };

    // Copies up to the first 8 bytes into a zeroed word, then XORs the length into the top byte,
    // so codes sharing a prefix but differing in length usually get different fingerprints.
    static std::uint64_t fingerprint(std::string_view code) noexcept {
        std::uint64_t head = 0;
        std::memcpy(&head, code.data(), std::min<std::size_t>(code.size(), 8));
        return head ^ (static_cast<std::uint64_t>(code.size()) << 56);
    }
    std::size_t place(std::uint64_t print) const noexcept {
        // Multiplies to spread the fingerprint's bits and takes the bits from 32 up, masked to the
        // table size. The mask relies on the size being 16 times a power of two, as grow keeps it.
        return static_cast<std::size_t>((print * 0x9E3779B97F4A7C15u) >> 32) & (slots_.size() - 1);
    }
    // Puts the slot into the first empty place on its probe path. There is always one, because add
    // grows first. Equal codes are not checked for.
    void insert(Slot slot) {
        std::size_t at = place(slot.print);
        while (slots_[at].index != none) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = std::move(slot);
    }
    // Doubles the table, or makes 16 slots when there are none, and reinserts every occupied slot:
    // a slot's place depends on the table size, so slots cannot simply be copied.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (Slot& slot : old) {
            if (slot.index != none) insert(std::move(slot));
        }
    }

    // Empty, or a power of two of at least 16 slots.
    std::vector<Slot> slots_;
    // Occupied slots, compared against half the table in add.
    std::size_t count_ = 0;
};

// A position as it stood after a fill.
struct PositionRow {
    // The broker's now_ms when the change was dispatched: the bar's open during fills, its close
    // during on_candle, 0 in on_start.
    std::int64_t time_ms;
    // The core's index for the instrument, as instrument_of returned it.
    std::size_t instrument;
    engine::Position position;
};

// What a run knows beyond the core: the instruments' names and kinds, the positions after each fill, and what the
// bars say of the market (their interval, whether it trades on weekends, how many instants a day).
struct State {
    // The core is built once from the settings that broker_new checked.
    explicit State(const engine::Settings& settings) : core(settings) {}
    engine::Broker core;
    // Filled by the core's submit, cancel and open_bar, and emptied by dispatch, which hands each
    // change to the strategy.
    std::vector<engine::Change> changes;
    Instruments instruments;
    // Read at the core's instrument index. instrument_of appends one entry each time it adds an
    // instrument to the core.
    std::vector<kavno::TradeKind> kinds;
    std::vector<PositionRow> positions;
    // Stamps orders and position rows. It is the current bar's open while its fills are made, and
    // its close while the strategy sees it.
    std::int64_t now_ms = 0;
    // Taken from the first bar only; later bars are not checked against it.
    std::int64_t interval_ms = 0;
    // Once any bar opens on a Saturday or Sunday this stays true.
    bool weekends = false;
    // A day no bar falls on (records end in the year 262142), and whose start is still a number.
    static constexpr std::int64_t no_day = std::numeric_limits<std::int64_t>::min() / 86'400'000;
    // last_day is note_bar's cache and last_instant_day is end_instant's; both start at no_day, so
    // the first bar or instant starts a new day.
    std::int64_t last_day = no_day, last_instant_day = no_day;
    std::vector<std::int64_t> instants_per_day;  // of each day with bars, in order
    // Set at the start of _run, even when that call then fails, so a Broker never runs twice.
    bool ran = false;
};

// Set in initialise from broker_spec.
PyTypeObject* broker_type = nullptr;

// The Python object's layout. state is allocated in broker_new and deleted in broker_dealloc.
struct BrokerObject {
    PyObject_HEAD
    State* state;
    // The thread running the backtest, while it runs: only it may use the broker then (0: none).
    std::atomic<unsigned long> runner;
    // The strategy's callbacks, for the length of the run (borrowed from the frame of run()).
    PyObject* on_order;
    // Null outside a run, so a dispatch made then calls nothing. During a run the Refs in
    // broker_run keep both objects alive.
    PyObject* on_position;
};

BrokerObject* as_broker(PyObject* object) { return reinterpret_cast<BrokerObject*>(object); }

// Whether the calling thread may use the broker now (RuntimeError if not): any thread outside a run, only the
// runner within one.
bool usable(BrokerObject& broker) {
    // The acquire load pairs with the release store that ends a run, so a thread seeing 0 also
    // sees the run's writes to the state.
    const unsigned long runner = broker.runner.load(std::memory_order_acquire);
    if (runner == 0 || runner == PyThread_get_thread_ident()) return true;
    PyErr_SetString(PyExc_RuntimeError, "the Broker is in use by the thread running its backtest");
    return false;
}

bool running(BrokerObject& broker, const char* what) {
    // Stricter than usable: outside a run the runner is 0 and this fails, since orders exist only
    // within a backtest.
    if (broker.runner.load(std::memory_order_acquire) == PyThread_get_thread_ident()) return true;
    PyErr_Format(PyExc_RuntimeError, "%s: the backtest is not running; a strategy places and cancels orders from its "
                 "callbacks (on_start, on_candle, on_order, on_position)", what);
    return false;
}

// Ids are the 1-based position in the core's order list: index 0 gives "1". broker_cancel reverses
// this by subtracting 1.
std::string order_id(std::size_t index) { return std::to_string(index + 1); }

// The record of an order as it stood when it became `status` (an order placed and filled at once is handed over
// Submitted, then Filled).
PyObject* order_record(const State& state, std::size_t index, kavno::OrderStatus status) {
    // Reads the order as it is now. The fill fields are zeroed unless the record is for Filled, so
    // the Submitted record of an order that already filled shows no fill.
    const engine::Order& order = state.core.orders()[index];
    const bool filled = status == kavno::OrderStatus::Filled;
    const std::string id = order_id(index);
    // An order the core tied to no instrument has no kind entry and is shown as Spot.
    const kavno::TradeKind kind =
        order.instrument == engine::no_instrument ? kavno::TradeKind::Spot : state.kinds[order.instrument];
    return kavno::make_order({.id = id, .kind = kind, .type = order.type, .side = order.side, .code = order.code,
                              .status = status, .volume = order.volume, .price = order.price,
                              .filled_volume = filled ? order.filled_volume : 0.0,
                              .filled_price = filled ? order.filled_price : 0.0, .fee = filled ? order.fee : 0.0,
                              .create_time = kavno::Milliseconds{order.create_ms}});
}

PyObject* position_record(const State& state, std::size_t instrument, const engine::Position& position) {
    // The core's signed volume becomes a side and a size: −2 gives Short with volume 2, and 0
    // gives Long with volume 0. The leverage is the run-wide setting.
    return kavno::make_position({.kind = state.kinds[instrument], .code = state.core.code(instrument),
                                 .side = position.volume < 0 ? kavno::TradeSide::Short : kavno::TradeSide::Long,
                                 .volume = std::fabs(position.volume), .price = position.price,
                                 .leverage = state.core.settings().leverage});
}

// Hands the strategy what changed, in order: each order's record, and after a fill the position's. Callbacks may
// place orders themselves; theirs are handed over in turn.
bool dispatch(BrokerObject& broker) {
    // Repeats until a round of callbacks adds no changes, so orders placed from on_order or
    // on_position are handed over in the order they happened. If a callback raises, the error is
    // returned at once.
    State& state = *broker.state;
    while (!state.changes.empty()) {
        // The batch is taken out before any callback runs, because callbacks append to
        // state.changes. The clear gives the moved-from vector a known empty state.
        const std::vector<engine::Change> now = std::move(state.changes);
        state.changes.clear();
        for (const engine::Change& change : now) {
            if (change.instrument != engine::no_instrument) {
                // The position row is kept whether or not the strategy has callbacks, and before
                // they run, so the positions table holds every fill.
                state.positions.push_back({state.now_ms, change.instrument, change.position});
            }
            if (broker.on_order != nullptr) {
                Ref record = Ref::steal(order_record(state, change.order, change.status));
                if (!record) return false;
                Ref result = Ref::steal(PyObject_CallOneArg(broker.on_order, record.get()));
                if (!result) return false;
            }
            if (change.instrument != engine::no_instrument && broker.on_position != nullptr) {
                Ref record = Ref::steal(position_record(state, change.instrument, change.position));
                if (!record) return false;
                Ref result = Ref::steal(PyObject_CallOneArg(broker.on_position, record.get()));
                if (!result) return false;
            }
        }
    }
    return true;
}

// Finds the code or adds it to the core, the lookup and the kinds together, keeping the three in
// step. A kind given for a code already known is ignored.
std::size_t instrument_of(State& state, std::string_view code, kavno::TradeKind kind) {
    if (const std::size_t found = state.instruments.find(code); found != Instruments::none) return found;
    const std::size_t index = state.core.add_instrument(std::string(code));
    state.instruments.add(code, index);
    state.kinds.push_back(kind);
    return index;
}

// kavno's TradeSide and TradeKind classes, found at import.
PyObject* trade_side_class = nullptr;
// Strong references taken in initialise and never released.
PyObject* trade_kind_class = nullptr;

// A member of `enumeration` (or its value, an int) as a number below `members`; -1 with TypeError otherwise.
long member_of(PyObject* value, PyObject* enumeration, long members) {
    // Accepts a member of exactly that enumeration class, through its int value, or an exact int;
    // bool and every other type give −1 with no error set. An int too large for long has its
    // OverflowError cleared. Any number outside 0 to members − 1 also gives −1: with 2 members, 2
    // is refused.
    long number = -1;
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(enumeration)) {
        Ref as_int = Ref::steal(PyNumber_Long(value));
        if (!as_int) return -1;
        number = PyLong_AsLong(as_int.get());
    } else if (PyLong_CheckExact(value)) {
        number = PyLong_AsLong(value);
        if (number == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return number >= 0 && number < members ? number : -1;
}

// A TradeSide member (or its value) as the core's side; false with TypeError naming `what` otherwise.
bool side_of(PyObject* value, kavno::TradeSide& side, const char* what) {
    // TradeSide has two members, read as 0 and 1 and cast to the core's side.
    const long number = member_of(value, trade_side_class, 2);
    if (number >= 0) {
        side = static_cast<kavno::TradeSide>(number);
        return true;
    }
    // An error already set by member_of, from PyNumber_Long, is left in place rather than
    // replaced.
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "%s: the side must be TradeSide.Long or TradeSide.Short, not %R", what, value);
    }
    return false;
}

// PyFloat_AsDouble accepts a float or anything convertible to one, such as an int. Since −1.0 is
// also a valid result, only a set error means failure; that error is replaced by a TypeError
// naming the argument.
bool number_of(PyObject* value, double& number, const char* what, const char* name) {
    number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s: the %s must be a number, not %.200s", what, name, Py_TYPE(value)->tp_name);
        return false;
    }
    return true;
}

// What on_candle returned: None, or (side, volume) for a market order on the bar's instrument.
bool take_signal(BrokerObject& broker, PyObject* signal, std::string_view code) {
    // Any tuple of exactly two items is read, tuple subclasses included; side and volume go
    // through the same checks as order().
    if (signal == Py_None) return true;
    if (!PyTuple_Check(signal) || PyTuple_GET_SIZE(signal) != 2) {
        PyErr_Format(PyExc_TypeError, "on_candle() returned %.200s; it returns None or (TradeSide, volume)",
                     Py_TYPE(signal)->tp_name);
        return false;
    }
    kavno::TradeSide side{};
    double volume = 0;
    if (!side_of(PyTuple_GET_ITEM(signal, 0), side, "on_candle()") ||
        !number_of(PyTuple_GET_ITEM(signal, 1), volume, "on_candle()", "volume")) {
        return false;
    }
    State& state = *broker.state;
    // A market order: no price. It is stamped with now_ms, the bar's close, and handed to the
    // strategy before the next bar.
    state.core.submit(code, side, volume, std::nullopt, state.now_ms, state.changes);
    return dispatch(broker);
}

// What the bars say of the market, kept as they pass.
void note_bar(State& state, const kavno::CandleObject& candle, std::int64_t open_ms) {
    // The interval comes from the first bar alone.
    if (state.interval_ms == 0) state.interval_ms = kavno::interval_milliseconds(candle.interval);
    // Most bars open on the same UTC day as the last one and stop here. At the start last_day is
    // no_day, whose range no bar falls in.
    if (open_ms >= state.last_day * day_ms && open_ms < state.last_day * day_ms + day_ms) [[likely]] return;
    // Floor division: a negative time goes to the day before. For open_ms = −1, (−1 − 86,400,000 +
    // 1) / 86,400,000 = −1.
    const std::int64_t day = open_ms >= 0 ? open_ms / day_ms : (open_ms - day_ms + 1) / day_ms;
    if (day != state.last_day) {
        state.last_day = day;
        // The +7 undoes C++'s negative remainders. Day 2 gives 6, Saturday; day −4 gives ((−4) +
        // 11) % 7 = 0, Sunday.
        const std::int64_t weekday = ((day % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday (4); 0 is Sunday
        state.weekends = state.weekends || weekday == 0 || weekday == 6;
    }
}

// An instant's bars are all in: its row of the equity curve, counted in its day.
void end_instant(State& state, std::int64_t instant) {
    // Records one equity row per instant, stamped with its close time. The instant is then counted
    // in its UTC day, for broker_periods_per_year.
    state.core.record_equity(instant);
    const std::int64_t start = state.last_instant_day * day_ms;
    // Most instants fall on the same day as the previous one and only add to its count.
    if (!state.instants_per_day.empty() && instant >= start && instant < start + day_ms) [[likely]] {
        ++state.instants_per_day.back();
        return;
    }
    // Floor division, as in note_bar, so instants before the epoch land in the right day.
    const std::int64_t day = instant >= 0 ? instant / day_ms : (instant - day_ms + 1) / day_ms;
    // A new day starts a count at 0, which is raised to 1 below. Days without instants get no
    // entry, so 24 hourly instants on one day give an entry of 24.
    if (day != state.last_instant_day || state.instants_per_day.empty()) {
        state.last_instant_day = day;
        state.instants_per_day.push_back(0);
    }
    ++state.instants_per_day.back();
}

// The attribute `name` of `object` into `out`, left empty where there is none (or it is None); false on any other
// error.
bool optional_attribute(PyObject* object, const char* name, Ref& out) {
    // A missing attribute and an attribute set to None both leave out empty and give true. Only
    // errors other than AttributeError give false.
    out = Ref::steal(PyObject_GetAttrString(object, name));
    if (out.get() == Py_None) out = Ref();
    if (out) return true;
    if (!PyErr_Occurred()) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
}

// run(strategy, bars): every bar in turn. Its instrument's open orders fill against it, then the strategy sees it;
// one row of the equity curve follows every instant (the bars that close together).
PyObject* broker_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    BrokerObject& broker = *as_broker(self);
    State& state = *broker.state;
    if (nargs != 3 || !PyTuple_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "_run() takes the strategy, the bars and a tuple of (code, TradeKind)");
        return nullptr;
    }
    // Checked and set before the strategy is examined, so a call that fails on its arguments still
    // uses up the Broker.
    if (state.ran) {
        PyErr_SetString(PyExc_RuntimeError, "a Broker runs one backtest");
        return nullptr;
    }
    state.ran = true;
    // on_candle is required; on_order, on_position and on_start may be missing or None.
    Ref on_candle = Ref::steal(PyObject_GetAttrString(args[0], "on_candle"));
    if (!on_candle) return nullptr;
    Ref on_order, on_position;
    if (!optional_attribute(args[0], "on_order", on_order) || !optional_attribute(args[0], "on_position", on_position)) {
        return nullptr;
    }
    Ref on_start;
    if (!optional_attribute(args[0], "on_start", on_start)) return nullptr;
    Ref iterator = Ref::steal(PyObject_GetIter(args[1]));
    if (!iterator) return nullptr;
    // The instruments the data is known to hold, so that orders on any of them may be placed from the start.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args[2]); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(args[2], i);
        PyObject* name = nullptr;
        PyObject* kind = nullptr;
        // "UO" requires a tuple holding a str and any object, so a pair given as a list fails here
        // with TypeError.
        if (!PyArg_ParseTuple(pair, "UO", &name, &kind)) return nullptr;
        Py_ssize_t size = 0;
        const char* code = PyUnicode_AsUTF8AndSize(name, &size);
        if (code == nullptr) return nullptr;
        // TradeKind is read as one of two members.
        const long kind_value = member_of(kind, trade_kind_class, 2);
        if (kind_value < 0) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "_run(): %R is no TradeKind", kind);
            return nullptr;
        }
        instrument_of(state, std::string_view(code, static_cast<std::size_t>(size)),
                      static_cast<kavno::TradeKind>(kind_value));
    }

    unsigned long idle = 0;
    // Claims the run for this thread. A claim made while another thread holds the run fails, with
    // the same message as a second run.
    if (!broker.runner.compare_exchange_strong(idle, PyThread_get_thread_ident())) {
        PyErr_SetString(PyExc_RuntimeError, "a Broker runs one backtest");
        return nullptr;
    }
    // Borrowed pointers: the Refs in this frame outlive the lambda below, and both fields are
    // cleared before they go.
    broker.on_order = on_order.get();
    broker.on_position = on_position.get();
    // A lambda, so that every early return still passes through the reset of the callbacks and the
    // runner below.
    const bool ok = [&] {
        // The last instrument seen, found again without a lookup while its bars follow one another.
        std::size_t last = engine::no_instrument;
        std::string_view last_code;
        bool have_instant = false;
        std::int64_t instant = 0;
        // Separate clocks, so each caches its own day; a bar's open and close may fall on
        // different days.
        Clock opens, closes;
        // on_start runs before the first bar, with now_ms still 0. Orders it places are handed
        // over here and can fill from the first bar.
        if (on_start) {
            Ref started = Ref::steal(PyObject_CallOneArg(on_start.get(), self));
            if (!started || !dispatch(broker)) return false;
        }
        // Once read_candle has accepted a bar, later bars of exactly that type are cast directly
        // without another check.
        PyTypeObject* candle_type = nullptr;  // kavno's Candle, once a bar has shown it
        // PyIter_Next returns null both at the end and on an error; the check after the loop tells
        // them apart.
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
            const kavno::CandleObject* candle = nullptr;
            if (Py_TYPE(item.get()) == candle_type) [[likely]] {
                candle = reinterpret_cast<const kavno::CandleObject*>(item.get());
            } else {
                candle = kavno::read_candle(item.get());
                // read_candle sets the error for an object that is no Candle.
                if (candle == nullptr) return false;
                candle_type = Py_TYPE(item.get());
            }
            const std::string_view code(candle->code.data, static_cast<std::size_t>(candle->code.size));
            if (last == engine::no_instrument || code != last_code) {
                last = instrument_of(state, code, candle->kind);
                last_code = state.core.code(last);
            }
            const engine::Bar bar{opens.ms(candle->open_time), closes.ms(candle->close_time), candle->open,
                                  candle->high, candle->low, candle->close};
            // A bar with a new close time ends the previous instant before its own fills. For bars
            // A and B closing at 10:00 and C at 11:00, the 10:00 row is recorded when C arrives.
            if (have_instant && bar.close_ms != instant) end_instant(state, instant);
            have_instant = true;
            instant = bar.close_ms;
            note_bar(state, *candle, bar.open_ms);

            // Fills made against this bar are stamped with its open.
            state.now_ms = bar.open_ms;
            // The instrument's open orders meet this bar first; any resulting changes reach the
            // strategy before the bar itself does.
            state.core.open_bar(last, bar, state.changes);
            if (!state.changes.empty() && !dispatch(broker)) return false;
            // The core is told of the bar's close before the strategy sees it.
            state.core.close_bar(last, bar);
            // Orders placed from on_candle are stamped with the bar's close.
            state.now_ms = bar.close_ms;
            Ref signal = Ref::steal(PyObject_CallOneArg(on_candle.get(), item.get()));
            // The order from the signal uses the core's copy of the code, which stays valid after
            // this bar is released.
            if (!signal || !take_signal(broker, signal.get(), last_code)) return false;
        }
        if (PyErr_Occurred()) return false;
        // The last instant has no following bar to end it.
        if (have_instant) end_instant(state, instant);
        return true;
    }();
    // Runs whether the loop succeeded or not. The release store makes the state's writes visible
    // to threads whose acquire load then sees 0.
    broker.on_order = broker.on_position = nullptr;
    broker.runner.store(0, std::memory_order_release);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// order(code, side, volume, *, price=None) -> id: a market order, or with a price a limit order.
PyObject* broker_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BrokerObject& broker = *as_broker(self);
    if (!running(broker, "order()")) return nullptr;
    PyObject* price = Py_None;
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), "price") != 0) {
            PyErr_Format(PyExc_TypeError, "order() got an unexpected keyword argument '%U'", PyTuple_GET_ITEM(kwnames, k));
            return nullptr;
        }
        price = args[nargs + k];
    }
    // Counted after the keywords, so that a wrong keyword is reported first.
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "order() takes code, side and volume (and price= for a limit order), "
                     "%zd positional arguments given", nargs);
        return nullptr;
    }
    if (!PyUnicode_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "order(): the code must be a str, not %.200s", Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* code = PyUnicode_AsUTF8AndSize(args[0], &size);
    if (code == nullptr) return nullptr;
    kavno::TradeSide side{};
    double volume = 0, limit = 0;
    if (!side_of(args[1], side, "order()") || !number_of(args[2], volume, "order()", "volume") ||
        (price != Py_None && !number_of(price, limit, "order()", "price"))) {
        return nullptr;
    }
    State& state = *broker.state;
    // submit returns the order's index, from which the id is made. The order's records reach
    // on_order before the id is returned.
    const std::size_t index = state.core.submit(std::string_view(code, static_cast<std::size_t>(size)), side, volume,
                                                price == Py_None ? std::nullopt : std::optional<double>(limit),
                                                state.now_ms, state.changes);
    if (!dispatch(broker)) return nullptr;
    return PyUnicode_FromString(order_id(index).c_str());
}

// cancel(id) -> bool: whether an open order was canceled.
PyObject* broker_cancel(PyObject* self, PyObject* id) {
    BrokerObject& broker = *as_broker(self);
    if (!running(broker, "cancel()")) return nullptr;
    if (!PyUnicode_Check(id)) {
        PyErr_Format(PyExc_TypeError, "cancel(): the id must be a str (what order() returned), not %.200s",
                     Py_TYPE(id)->tp_name);
        return nullptr;
    }
    State& state = *broker.state;
    Ref number = Ref::steal(PyLong_FromUnicodeObject(id, 10));
    const long long value = number ? PyLong_AsLongLong(number.get()) : 0;
    PyErr_Clear();  // an id that is no number names no order
    // "3" names index 2. The cancel is tried only for an id of 1 or more; the core judges whether
    // that index is an open order.
    const bool canceled = value >= 1 && state.core.cancel(static_cast<std::size_t>(value - 1), state.now_ms, state.changes);
    // A cancel that changes an order is handed to on_order before the result returns.
    if (!dispatch(broker)) return nullptr;
    return PyBool_FromLong(canceled);
}

// Allowed from any thread outside a run, and from the runner within one. A code that was neither
// passed to _run nor seen in a bar raises KeyError.
PyObject* broker_position(PyObject* self, PyObject* code) {
    BrokerObject& broker = *as_broker(self);
    if (!usable(broker)) return nullptr;
    if (!PyUnicode_Check(code)) {
        PyErr_Format(PyExc_TypeError, "position(): the code must be a str, not %.200s", Py_TYPE(code)->tp_name);
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(code, &size);
    if (text == nullptr) return nullptr;
    const State& state = *broker.state;
    const std::size_t found = state.instruments.find(std::string_view(text, static_cast<std::size_t>(size)));
    if (found == Instruments::none) {
        PyErr_Format(PyExc_KeyError, "no instrument %R in this backtest's data", code);
        return nullptr;
    }
    return position_record(state, found, state.core.position(found));
}

// Read-only property, under the same thread rule as position().
PyObject* broker_cash(PyObject* self, void*) {
    if (!usable(*as_broker(self))) return nullptr;
    return PyFloat_FromDouble(as_broker(self)->state->core.cash());
}

// As for cash, reading the core's valuation.
PyObject* broker_equity(PyObject* self, void*) {
    if (!usable(*as_broker(self))) return nullptr;
    return PyFloat_FromDouble(as_broker(self)->state->core.equity());
}

// --- results: read once the run has ended ---------------------------------------------------------------------

bool finished(BrokerObject& broker) {
    // True once a run has started and no thread is inside it; this also holds after a run that
    // stopped with an error.
    if (broker.runner.load(std::memory_order_acquire) == 0 && broker.state->ran) return true;
    PyErr_SetString(PyExc_RuntimeError, "the backtest has not run to its end");
    return false;
}

// An empty column of the given name; floats fixes the kind to Float64.
Column floats(std::string name) { return Column{std::move(name), Column::Kind::Float64, {}, {}, {}, {}, {}}; }
Column column(std::string name, Column::Kind kind) { return Column{std::move(name), kind, {}, {}, {}, {}, {}}; }

// The text "Name.Member" from kavno's enumeration descriptions, indexed by the member's numeric
// value.
std::string member(kavno::EnumerationId which, std::uint8_t value) {
    const kavno::EnumerationDescription& enumeration = kavno::enumerations[static_cast<std::size_t>(which)];
    return std::string(enumeration.name) + "." + enumeration.members[value];
}

// One row per order, in the order placed, so row i has id i + 1. The columns are filled by their
// position in the list below, so the list and the c[n] pushes must change together.
std::shared_ptr<Columns> orders_table(const State& state) {
    auto table = std::make_shared<Columns>();
    auto& c = table->columns;
    c = {column("id", Column::Kind::Text), column("code", Column::Kind::Text), column("type", Column::Kind::Text),
         column("side", Column::Kind::Text), column("status", Column::Kind::Text), floats("volume"), floats("price"),
         floats("filled_volume"), floats("filled_price"), floats("fee"), column("create_time", Column::Kind::Time),
         column("done_time", Column::Kind::Time), column("reason", Column::Kind::Text)};
    const auto& orders = state.core.orders();
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const engine::Order& order = orders[i];
        c[0].texts.push_back(order_id(i));
        c[1].texts.push_back(order.code);
        c[2].texts.push_back(member(kavno::EnumerationId::TradeType, static_cast<std::uint8_t>(order.type)));
        c[3].texts.push_back(member(kavno::EnumerationId::TradeSide, static_cast<std::uint8_t>(order.side)));
        c[4].texts.push_back(member(kavno::EnumerationId::OrderStatus, static_cast<std::uint8_t>(order.status)));
        c[5].floats.push_back(order.volume);
        c[6].floats.push_back(order.price);
        c[7].floats.push_back(order.filled_volume);
        c[8].floats.push_back(order.filled_price);
        c[9].floats.push_back(order.fee);
        c[10].integers.push_back(order.create_ms);
        // A still Submitted order has no done time: 0 is stored and the row is marked missing.
        const bool open = order.status == kavno::OrderStatus::Submitted;
        c[11].integers.push_back(open ? 0 : order.done_ms);
        c[11].missing.push_back(open);
        c[12].texts.push_back(order.reason);
    }
    if (c[11].missing.empty()) c[11].missing.clear();
    return table;
}

// One row per change that touched a position, as dispatch kept it. The side comes from the sign
// and the leverage is the same on every row.
std::shared_ptr<Columns> positions_table(const State& state) {
    auto table = std::make_shared<Columns>();
    auto& c = table->columns;
    c = {column("time", Column::Kind::Time), column("code", Column::Kind::Text), column("side", Column::Kind::Text),
         floats("volume"), floats("price"), column("leverage", Column::Kind::Int32)};
    for (const PositionRow& row : state.positions) {
        c[0].integers.push_back(row.time_ms);
        c[1].texts.push_back(state.core.code(row.instrument));
        const bool short_ = row.position.volume < 0;
        c[2].texts.push_back(member(kavno::EnumerationId::TradeSide, short_ ? 1 : 0));
        c[3].floats.push_back(std::fabs(row.position.volume));
        c[4].floats.push_back(row.position.price);
        c[5].small.push_back(state.core.settings().leverage);
    }
    return table;
}

// One row per trade from the core. The duration is exit minus entry, in milliseconds.
std::shared_ptr<Columns> trades_table(const State& state) {
    auto table = std::make_shared<Columns>();
    auto& c = table->columns;
    c = {column("code", Column::Kind::Text), column("side", Column::Kind::Text), floats("volume"),
         column("entry_time", Column::Kind::Time), column("exit_time", Column::Kind::Time), floats("entry_price"),
         floats("exit_price"), floats("pnl"), floats("return"), floats("fees"),
         column("duration", Column::Kind::Duration)};
    for (const engine::Trade& trade : state.core.trades()) {
        c[0].texts.push_back(state.core.code(trade.instrument));
        c[1].texts.push_back(member(kavno::EnumerationId::TradeSide, static_cast<std::uint8_t>(trade.side)));
        c[2].floats.push_back(trade.volume);
        c[3].integers.push_back(trade.entry_ms);
        c[4].integers.push_back(trade.exit_ms);
        c[5].floats.push_back(trade.entry_price);
        c[6].floats.push_back(trade.exit_price);
        c[7].floats.push_back(trade.pnl);
        c[8].floats.push_back(trade.return_);
        c[9].floats.push_back(trade.fees);
        c[10].integers.push_back(trade.exit_ms - trade.entry_ms);
    }
    return table;
}

// One row per instant, as end_instant recorded them.
std::shared_ptr<Columns> equity_table(const State& state) {
    auto table = std::make_shared<Columns>();
    auto& c = table->columns;
    c = {column("time", Column::Kind::Time), floats("cash"), floats("equity")};
    for (const engine::EquityRow& row : state.core.equity_curve()) {
        c[0].integers.push_back(row.time_ms);
        c[1].floats.push_back(row.cash);
        c[2].floats.push_back(row.equity);
    }
    return table;
}

// _table(name): one of "orders", "positions", "trades", "equity".
PyObject* broker_table(PyObject* self, PyObject* name) {
    BrokerObject& broker = *as_broker(self);
    if (!finished(broker)) return nullptr;
    const State& state = *broker.state;
    using Make = std::shared_ptr<Columns> (*)(const State&);
    const std::pair<const char*, Make> tables[] = {
        {"orders", orders_table}, {"positions", positions_table}, {"trades", trades_table}, {"equity", equity_table}};
    for (const auto& [known, make] : tables) {
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, known) == 0) return make_table(make(state));
    }
    PyErr_Format(PyExc_ValueError, "no table %R", name);
    return nullptr;
}

// _periods_per_year(): what the bars say a year holds of them (their interval, weekends, instants a day).
PyObject* broker_periods_per_year(PyObject* self, PyObject*) {
    BrokerObject& broker = *as_broker(self);
    if (!finished(broker)) return nullptr;
    // The median day's instants: days cut short at the start and the end of the data do not count against it.
    std::vector<std::int64_t> days = broker.state->instants_per_day;
    double per_day = 0;
    if (!days.empty()) {
        std::nth_element(days.begin(), days.begin() + static_cast<std::ptrdiff_t>(days.size() / 2), days.end());
        per_day = static_cast<double>(days[days.size() / 2]);
    }
    const State& state = *broker.state;
    return PyFloat_FromDouble(engine::periods_per_year(state.interval_ms, state.weekends, per_day));
}

// _instants(): the rows of the equity curve.
PyObject* broker_instants(PyObject* self, PyObject*) {
    BrokerObject& broker = *as_broker(self);
    if (!finished(broker)) return nullptr;
    // The number of rows in the equity curve, one per instant.
    return PyLong_FromSize_t(broker.state->core.equity_curve().size());
}

// _statistics(periods_per_year): the statistics as a dict of numbers, times in milliseconds.
PyObject* broker_statistics(PyObject* self, PyObject* periods) {
    BrokerObject& broker = *as_broker(self);
    if (!finished(broker)) return nullptr;
    const double per_year = PyFloat_AsDouble(periods);
    if (per_year == -1.0 && PyErr_Occurred()) return nullptr;
    const engine::Statistics s = engine::statistics(broker.state->core, per_year);
    return Py_BuildValue(
        "{s:L,s:L,s:n,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:L,s:n,s:d,s:d,s:d,s:d,s:d,s:d,s:d}",
        "start", static_cast<long long>(s.start_ms), "end", static_cast<long long>(s.end_ms), "periods",
        static_cast<Py_ssize_t>(s.periods), "final_equity", s.final_equity, "total_return", s.total_return,
        "annual_return", s.annual_return, "buy_and_hold_return", s.buy_and_hold_return, "annual_volatility",
        s.annual_volatility, "sharpe", s.sharpe, "sortino", s.sortino, "calmar", s.calmar, "max_drawdown",
        s.max_drawdown, "max_drawdown_duration", static_cast<long long>(s.max_drawdown_duration_ms), "trades",
        static_cast<Py_ssize_t>(s.trades), "win_rate", s.win_rate, "profit_factor", s.profit_factor, "average_trade",
        s.average_trade, "best_trade", s.best_trade, "worst_trade", s.worst_trade, "exposure", s.exposure, "fees",
        s.fees);
}

// Broker(cash, fee, slippage, fill, allow_short, leverage): checked by kavno_backtest.run(), which makes it.
PyObject* broker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Keeps the settings' defaults only until the parse below overwrites each of them.
    engine::Settings settings;
    const char* fill = nullptr;
    int allow_short = 0;
    static const char* names[] = {"cash", "fee", "slippage", "fill", "allow_short", "leverage", nullptr};
    // "dddspi": cash, fee and slippage as floats, fill as a str, allow_short by truthiness,
    // leverage as an int.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dddspi:Broker", const_cast<char**>(names), &settings.cash,
                                     &settings.fee, &settings.slippage, &fill, &allow_short, &settings.leverage)) {
        return nullptr;
    }
    settings.allow_short = allow_short != 0;
    const std::string_view rule(fill);
    if (rule != "next_open" && rule != "close") {
        PyErr_Format(PyExc_ValueError, "fill must be 'next_open' or 'close', not '%s'", fill);
        return nullptr;
    }
    settings.fill = rule == "close" ? engine::FillRule::Close : engine::FillRule::NextOpen;
    // The default allocation zero-fills the object, so on_order and on_position start null.
    auto* object = reinterpret_cast<BrokerObject*>(type->tp_alloc(type, 0));
    if (object == nullptr) return nullptr;
    // The State is owned by the object and deleted in broker_dealloc.
    object->state = new State(settings);
    // The atomic is constructed in place, since the object's memory came from tp_alloc rather than
    // from new.
    new (&object->runner) std::atomic<unsigned long>(0);
    return reinterpret_cast<PyObject*>(object);
}

// The instance holds a reference to its heap type, released after the memory is freed.
void broker_dealloc(PyObject* self) {
    delete as_broker(self)->state;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The underscored methods are the calls kavno_backtest.run() makes; a strategy uses order, cancel
// and position.
PyMethodDef broker_methods[] = {
    {"order", kavno::method_entry<broker_order>(), METH_FASTCALL | METH_KEYWORDS,
     "order(code, side, volume, *, price=None) -> str\n--\n\nPlaces an order on the instrument `code`: a market "
     "order, or with a price a limit order. Gives the order's id; the order's record comes to on_order, Submitted or "
     "Rejected (with the reason in Result.orders), and Filled when it fills."},
    {"cancel", kavno::method_entry<broker_cancel>(), METH_O,
     "cancel(id) -> bool\n--\n\nCancels the open order `id`; whether it was open."},
    {"position", kavno::method_entry<broker_position>(), METH_O,
     "position(code) -> kavno.Position\n--\n\nThe position in the instrument `code` now (volume 0 when flat)."},
    {"_run", kavno::method_entry<broker_run>(), METH_FASTCALL, nullptr},
    {"_table", kavno::method_entry<broker_table>(), METH_O, nullptr},
    {"_periods_per_year", kavno::method_entry<broker_periods_per_year>(), METH_NOARGS, nullptr},
    {"_instants", kavno::method_entry<broker_instants>(), METH_NOARGS, nullptr},
    {"_statistics", kavno::method_entry<broker_statistics>(), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Both properties are read-only: no setter is given.
PyGetSetDef broker_getset[] = {
    {"cash", kavno::getter_entry<broker_cash>(), nullptr, "The cash now.", nullptr},
    {"equity", kavno::getter_entry<broker_equity>(), nullptr,
     "The cash and the value of every position at its last close.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No Py_tp_init: the Broker is fully set up by broker_new.
PyType_Slot broker_slots[] = {
    {Py_tp_doc, const_cast<char*>("The portfolio a strategy trades through in a backtest: handed to its on_start(broker). "
                                  "It places and cancels orders, and tells the cash, the equity and each position.")},
    {Py_tp_new, kavno::slot_entry<broker_new>()},
    {Py_tp_dealloc, kavno::slot_entry<broker_dealloc>()},
    {Py_tp_methods, broker_methods},
    {Py_tp_getset, broker_getset},
    {0, nullptr},
};

// A heap type the size of BrokerObject; its attributes cannot be set from Python.
PyType_Spec broker_spec = {"kavno_backtest.Broker", sizeof(BrokerObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, broker_slots};

// m_size 0: the module keeps no per-module state. Its globals live in this file for the process.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "kavno_backtest._engine",
                          "The native loop of kavno_backtest and its Broker.", 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr};

using kavno::Ref;

// After kavno::ownership accepts the name, a module already created and stored is handed back
// again. The lock serialises threads that initialise at once.
PyObject* initialise() {
    if (auto claimed = kavno::ownership::claim("kavno_backtest._engine"); !claimed) return kavno::raise(std::move(claimed));
    static kavno::BlockingLock lock;
    std::lock_guard guard(lock);
    if (kavno::ownership::stored != nullptr) return Py_NewRef(kavno::ownership::stored);
    PyObject* module = PyModule_Create(&definition);
    if (module == nullptr) return nullptr;
#ifdef Py_GIL_DISABLED
    // A Broker is used by the thread that runs its backtest alone while it runs, and only read afterwards.
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    // kavno's enumeration classes, kept for the process (as the module is).
    Ref kavno_module = Ref::steal(PyImport_ImportModule("kavno"));
    // TradeSide and TradeKind are looked up once; member_of compares a value's type with them
    // exactly.
    if (!kavno_module || !(trade_side_class = PyObject_GetAttrString(kavno_module.get(), "TradeSide")) ||
        !(trade_kind_class = PyObject_GetAttrString(kavno_module.get(), "TradeKind"))) {
        Py_DECREF(module);
        return nullptr;
    }
    // The type is tied to the module. Adding it as Broker and adding the table type must both
    // succeed, or the module is dropped.
    broker_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &broker_spec, nullptr));
    if (broker_type == nullptr || PyModule_AddObjectRef(module, "Broker", reinterpret_cast<PyObject*>(broker_type)) < 0 ||
        !add_table_type(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    // The stored module is handed back by later calls to initialise; the caller gets a reference
    // of its own.
    kavno::ownership::keep(module);
    return Py_NewRef(module);
}

}  // namespace

}  // namespace backtest

// The entry point named after the module's last component, _engine.
PyMODINIT_FUNC PyInit__engine() { return kavno::Guarded<backtest::initialise>::call(); }
