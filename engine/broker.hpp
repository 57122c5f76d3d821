// The engine core that the Python backtest (kavno_backtest) and the demo engine share: a portfolio over any number
// of instruments with shared cash, its orders and their fills, the positions they leave and the round trips they
// make. Nothing here knows Python: bars come in as numbers, and what changed goes out as indexes into the broker's
// own lists, which each caller turns into its records.
//
// The fill model, stated once:
// - A market order fills at the next bar's open of its instrument (the strategy never trades at a price it has
//   already seen), or with FillRule::Close at the close of the bar during which it was placed.
// - A limit order fills on a later bar of its instrument that trades through its price: a buy when the bar's low is
//   at or below it, at the lower of the open and the price; a sell when the high is at or above it, at the higher.
// - Slippage moves every fill price against the order (a buy pays price * (1 + slippage)), and the fee is the fee
//   rate times the filled value, paid in cash.
// - An order is refused (Rejected, with a reason) when its volume is not a finite positive number, its limit price
//   not a finite positive number, its instrument unknown, it would sell what is not held while shorting is off, or
//   what it adds to the exposure needs more margin than is free: margin is the exposure's value over the leverage,
//   free margin the equity less the margin that the positions use. The check is made when the order is placed
//   (at the last price seen) and again at the fill price; an order refused at its fill is never partly filled.
// - An order still open after the last bar is never filled.
#pragma once

#include "kavno/enums.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavno::engine {

enum class FillRule : std::uint8_t { NextOpen, Close };

struct Settings {
    double cash = 10'000.0;
    double fee = 0.001;       // a fraction of each fill's value
    double slippage = 0.0;    // a fraction of each fill's price, against the order
    FillRule fill = FillRule::NextOpen;
    bool allow_short = false;
    std::int32_t leverage = 1;
};

// One bar of one instrument, as the core needs it.
struct Bar {
    std::int64_t open_ms = 0, close_ms = 0;
    double open = 0, high = 0, low = 0, close = 0;
};

inline constexpr std::size_t no_instrument = std::numeric_limits<std::size_t>::max();

struct Order {
    std::size_t instrument = no_instrument;  // no_instrument where the code named none the broker knows
    std::string code;
    TradeType type = TradeType::Market;
    TradeSide side = TradeSide::Long;
    OrderStatus status = OrderStatus::Submitted;
    double volume = 0, price = 0;  // price: the limit, or 0 for a market order
    double filled_volume = 0, filled_price = 0, fee = 0;
    std::int64_t create_ms = 0;  // the close of the bar during which it was placed
    std::int64_t done_ms = 0;    // when it was filled, canceled or rejected
    std::string reason;          // why it was rejected
};

// A position: signed volume (negative: short) and the average price it was opened at.
struct Position {
    double volume = 0, price = 0;
};

// A round trip: from a flat position to one and back to flat (a reversal closes one and opens the next).
struct Trade {
    std::size_t instrument = 0;
    TradeSide side = TradeSide::Long;
    double volume = 0;       // the most held at once
    double entry_price = 0;  // the average price of the entries
    double exit_price = 0;   // the average price of the exits
    std::int64_t entry_ms = 0, exit_ms = 0;
    double pnl = 0;          // after the fees of its entries and exits
    double fees = 0;
    double return_ = 0;      // pnl over the value of its entries
};

struct EquityRow {
    std::int64_t time_ms;
    double cash, equity;
    bool exposed;  // whether any position was open at this instant's close
};

// What a step changed, in the order it happened: an order's status (index into orders()), and for a fill the
// instrument whose position moved.
struct Change {
    std::size_t order;
    OrderStatus status;      // what the order became
    std::size_t instrument;  // no_instrument when no position moved
    Position position{};     // the instrument's position after the fill
};

class Broker {
public:
    explicit Broker(const Settings& settings);

    const Settings& settings() const noexcept { return settings_; }

    // Adds an instrument and gives its index; `code` names it in orders.
    std::size_t add_instrument(std::string code);
    std::size_t instruments() const noexcept { return positions_.size(); }
    std::size_t find(std::string_view code) const noexcept;  // no_instrument when unknown
    const std::string& code(std::size_t instrument) const { return codes_[instrument]; }

    // Places an order at time `now_ms`: a limit order where `limit` holds a price, a market order where it is empty.
    // The order is Submitted or Rejected; its change is appended to `changes`, and its index returned. With
    // FillRule::Close a market order fills at once at its instrument's last close.
    std::size_t submit(std::string_view code, TradeSide side, double volume, std::optional<double> limit,
                       std::int64_t now_ms, std::vector<Change>& changes);
    // Cancels an open order; false if it is not open (filled, canceled, rejected or unknown).
    bool cancel(std::size_t order, std::int64_t now_ms, std::vector<Change>& changes);

    // A bar of `instrument` opens: its open orders fill against it, in the order they were placed.
    void open_bar(std::size_t instrument, const Bar& bar, std::vector<Change>& changes);
    // The bar closes: its close is the instrument's price from now on.
    void close_bar(std::size_t instrument, const Bar& bar) noexcept;
    // One row of the equity curve at `time_ms`, after every bar of that instant.
    void record_equity(std::int64_t time_ms);

    double cash() const noexcept { return cash_; }
    double equity() const noexcept;
    double fees() const noexcept { return fees_; }
    const Position& position(std::size_t instrument) const { return positions_[instrument]; }
    double mark(std::size_t instrument) const { return marks_[instrument]; }
    const std::vector<Order>& orders() const noexcept { return orders_; }
    const std::vector<Trade>& trades() const noexcept { return trades_; }
    const std::vector<EquityRow>& equity_curve() const noexcept { return equity_; }
    // The first and last close of each instrument, for buy-and-hold.
    double first_close(std::size_t instrument) const { return firsts_[instrument]; }

private:
    struct Open {  // a round trip in progress
        bool active = false;
        double entry_value = 0, entered = 0, exit_value = 0, exited = 0, peak = 0, fees = 0;
        std::int64_t entry_ms = 0;
        TradeSide side = TradeSide::Long;
    };

    // Why an order of `volume` on `instrument` at `price` cannot be filled now; empty if it can.
    std::string refusal(std::size_t instrument, TradeSide side, double volume, double price) const;
    void reject(Order& order, std::string reason, std::int64_t now_ms);
    void fill(std::size_t index, double price, std::int64_t now_ms, std::vector<Change>& changes);
    void book_fill(std::size_t instrument, double signed_volume, double price, double fee, std::int64_t now_ms);
    double used_margin() const noexcept;

    Settings settings_;
    double cash_;
    double fees_ = 0;
    std::int64_t last_ms_ = 0;
    std::vector<std::string> codes_;
    std::vector<Position> positions_;
    std::vector<double> marks_, firsts_;
    std::vector<Open> open_trades_;
    std::vector<std::vector<std::size_t>> pending_;  // open orders per instrument, in the order placed
    std::vector<std::size_t> holding_;  // the instruments with a position, in index order: the equity's terms
    std::vector<Order> orders_;
    std::vector<Trade> trades_;
    std::vector<EquityRow> equity_;
};

}  // namespace kavno::engine
