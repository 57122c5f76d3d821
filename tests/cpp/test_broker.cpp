// The engine core's fill model and accounting: when and at what price orders fill, what is refused and why, the
// positions and round trips fills leave, and the statistics of an equity curve.
#include "broker.hpp"
#include "check.hpp"
#include "stats.hpp"

#include <cmath>
#include <optional>
#include <vector>

using kavno::OrderStatus;
using kavno::TradeSide;
using namespace kavno::engine;

namespace {

// Bars in these tests are one minute apart, in milliseconds.
constexpr std::int64_t minute = 60'000;

// Bar `index` runs from index·minute to one millisecond before the next bar starts: bar 1 covers
// 60000 to 119999.
Bar bar_at(std::int64_t index, double open, double high, double low, double close) {
    return {index * minute, (index + 1) * minute - 1, open, high, low, close};
}

// A broker with one instrument "X" that has seen one bar closing at 100.
struct Desk {
    // Stepping one bar at 100 gives the broker a last close, which later tests use to check orders
    // when they are placed, and a first equity point.
    explicit Desk(Settings settings = {}) : broker(settings) {
        broker.add_instrument("X");
        step(bar_at(0, 100, 100, 100, 100));
    }
    // The order matters: pending orders fill in open_bar at the bar's open, and equity is recorded
    // only after the close, at close_ms.
    void step(const Bar& bar) {
        broker.open_bar(0, bar, changes);
        broker.close_bar(0, bar);
        broker.record_equity(bar.close_ms);
    }
    // Returns the order at the index submit gives back, so a test can read its status straight
    // after placing it.
    const Order& place(TradeSide side, double volume, std::optional<double> limit = std::nullopt) {
        return broker.orders()[broker.submit("X", side, volume, limit, 0, changes)];
    }
    Broker broker;
    std::vector<Change> changes;
};

}  // namespace

// Worked through: 50 × 1.01 = 50.5 per unit, fee 0.001 × 10 × 50.5 = 0.505, so cash is 10000 − 505
// − 0.505 = 9494.495 and equity adds 10 × 55 at the close.
TEST(a_market_order_fills_at_the_next_open_with_slippage_and_fee) {
    Desk desk({.cash = 10'000, .fee = 0.001, .slippage = 0.01});
    CHECK_EQ(desk.place(TradeSide::Long, 10).status, OrderStatus::Submitted);
    desk.step(bar_at(1, 50, 60, 40, 55));
    const Order& order = desk.broker.orders()[0];
    CHECK_EQ(order.status, OrderStatus::Filled);
    CHECK_EQ(order.filled_price, 50 * 1.01);
    CHECK_EQ(order.fee, 0.001 * 10 * 50 * 1.01);
    CHECK_EQ(desk.broker.cash(), 10'000 - 10 * 50.5 - order.fee);
    CHECK_EQ(desk.broker.position(0).volume, 10.0);
    CHECK_EQ(desk.broker.equity(), desk.broker.cash() + 10 * 55.0);
}

// Under the close rule the order fills as it is submitted, at the last close of 100, with no wait
// for the next bar.
TEST(a_market_order_fills_at_once_at_the_close_with_the_close_rule) {
    Desk desk({.fill = FillRule::Close});
    CHECK_EQ(desk.place(TradeSide::Long, 10).status, OrderStatus::Filled);
    CHECK_EQ(desk.broker.orders()[0].filled_price, 100.0);
}

// A long limit at 90 waits while lows stay above 90 (bar 1's low is 91), then fills at min(open
// 93, 90) = 90. The short at 95 fills at the higher open of 97, which brings the position back to
// 0.
TEST(a_limit_order_fills_on_a_bar_that_trades_through_it_at_the_better_of_open_and_price) {
    Desk desk({.fee = 0});
    desk.place(TradeSide::Long, 1, 90.0);
    desk.step(bar_at(1, 95, 99, 91, 92));  // never down to 90
    CHECK_EQ(desk.broker.orders()[0].status, OrderStatus::Submitted);
    desk.step(bar_at(2, 93, 94, 89, 90));  // through 90: filled at 90
    CHECK_EQ(desk.broker.orders()[0].filled_price, 90.0);
    desk.place(TradeSide::Short, 1, 95.0);
    desk.step(bar_at(3, 97, 98, 96, 97));  // opens above 95: filled at the open
    CHECK_EQ(desk.broker.orders()[1].filled_price, 97.0);
    CHECK_EQ(desk.broker.position(0).volume, 0.0);
}

// At the last close of 100, 10 units need 1000 plus a fee of 1, so 1001 against 1000 free.
// Rejection leaves cash untouched, as the final check shows.
TEST(orders_that_cannot_be_filled_are_rejected_with_a_reason) {
    Desk desk({.cash = 1'000, .fee = 0.001});
    struct Case {
        TradeSide side;
        double volume;
        std::optional<double> limit;
        const char* reason;
    };
    const Case cases[] = {
        {TradeSide::Long, std::nan(""), {}, "the volume must be a finite number above 0, not nan"},
        {TradeSide::Long, INFINITY, {}, "the volume must be a finite number above 0, not inf"},
        {TradeSide::Long, 0, {}, "the volume must be a finite number above 0, not 0.0"},
        {TradeSide::Long, -1, {}, "the volume must be a finite number above 0, not -1.0"},
        {TradeSide::Long, 1, -5.0, "the limit price must be a finite number above 0, not -5.0"},
        {TradeSide::Long, 10, {}, "needs 1001.00 of margin and fees, and 1000.00 is free"},
        {TradeSide::Short, 1, {}, "sells 1.0 X but 0.0 are held, and short selling is off (allow_short=False)"},
    };
    for (const Case& c : cases) {
        const Order& order = desk.place(c.side, c.volume, c.limit);
        CHECK_EQ(order.status, OrderStatus::Rejected);
        CHECK_EQ(order.reason, std::string(c.reason));
    }
    std::vector<Change> changes;
    const Order& unknown = desk.broker.orders()[desk.broker.submit("Y", TradeSide::Long, 1, {}, 0, changes)];
    CHECK_EQ(unknown.reason, std::string("unknown instrument 'Y'"));
    CHECK_EQ(desk.broker.cash(), 1'000.0);
}

// With a fee of 0, 10 × 100 = 1000 passes at submission, but at bar 1's open 10 × 101 = 1010 no
// longer fits.
TEST(an_order_affordable_when_placed_but_not_at_its_fill_price_is_rejected_there) {
    Desk desk({.cash = 1'000, .fee = 0});
    CHECK_EQ(desk.place(TradeSide::Long, 10).status, OrderStatus::Submitted);  // 1,000 at the last close
    desk.step(bar_at(1, 101, 101, 101, 101));
    CHECK_EQ(desk.broker.orders()[0].status, OrderStatus::Rejected);
    CHECK_EQ(desk.broker.orders()[0].reason, std::string("needs 1010.00 of margin and fees, and 1000.00 is free"));
    CHECK_EQ(desk.broker.position(0).volume, 0.0);
}

// With leverage 3 on 1000 of equity, 30 × 100 = 3000 uses the whole allowance. Cash goes to 1000 −
// 3000 = −2000.
TEST(leverage_lets_a_position_grow_to_its_multiple_of_the_equity) {
    Desk desk({.cash = 1'000, .fee = 0, .leverage = 3});
    CHECK_EQ(desk.place(TradeSide::Long, 30, 100.0).status, OrderStatus::Submitted);
    CHECK_EQ(desk.place(TradeSide::Long, 1, 100.0).status, OrderStatus::Submitted);
    desk.step(bar_at(1, 100, 100, 100, 100));
    CHECK_EQ(desk.broker.orders()[0].status, OrderStatus::Filled);
    CHECK_EQ(desk.broker.orders()[1].status, OrderStatus::Rejected);  // the first took all the margin
    CHECK_EQ(desk.broker.cash(), -2'000.0);
}

// Long 2 at 100, then short 5 at 110, closes the 2 and opens a short of 3 at 110. The first
// trade's fees are 0.2 at entry plus 2/5 of the 0.55 exit fee, 0.22: pnl is 20 − 0.42 = 19.58,
// returned on the entry value of 200.
TEST(a_reversal_closes_one_round_trip_and_opens_the_next) {
    Desk desk({.cash = 10'000, .fee = 0.001, .allow_short = true});
    desk.place(TradeSide::Long, 2);
    desk.step(bar_at(1, 100, 100, 100, 100));
    desk.place(TradeSide::Short, 5);
    desk.step(bar_at(2, 110, 110, 110, 110));
    CHECK_EQ(desk.broker.position(0).volume, -3.0);
    CHECK_EQ(desk.broker.position(0).price, 110.0);
    const auto& trades = desk.broker.trades();
    CHECK_EQ(trades.size(), std::size_t{1});
    const double fees = 0.001 * 2 * 100 + 0.001 * 5 * 110 * 2 / 5;  // the entry's, and the exit's share
    CHECK_EQ(trades[0].pnl, 2 * (110.0 - 100.0) - fees);
    CHECK_EQ(trades[0].return_, trades[0].pnl / 200.0);
    CHECK_EQ(trades[0].entry_ms, 1 * minute);
    CHECK_EQ(trades[0].exit_ms, 2 * minute);
    desk.place(TradeSide::Long, 3);
    desk.step(bar_at(3, 100, 100, 100, 100));
    CHECK_EQ(trades.size(), std::size_t{2});
    CHECK_EQ(trades[1].side, TradeSide::Short);
    CHECK(std::fabs(trades[1].pnl - (3 * 10.0 - 0.001 * (3 * 110 + 3 * 100))) < 1e-9);
}

// The first cancel of order 0 succeeds. A second cancel of it fails, and so does a cancel of index
// 7, which no order has.
TEST(a_canceled_order_never_fills_and_only_an_open_one_can_be_canceled) {
    Desk desk;
    desk.place(TradeSide::Long, 1, 50.0);
    CHECK(desk.broker.cancel(0, 5, desk.changes));
    CHECK(!desk.broker.cancel(0, 5, desk.changes));
    CHECK(!desk.broker.cancel(7, 5, desk.changes));
    desk.step(bar_at(1, 40, 40, 40, 40));
    CHECK_EQ(desk.broker.orders()[0].status, OrderStatus::Canceled);
    CHECK_EQ(desk.broker.position(0).volume, 0.0);
}

// The market order fills at bar 1's open of 100. The peak of 1100 at bar 2's close is regained at
// bar 4's close, two minutes later. Four of the five equity points hold the position.
TEST(the_statistics_of_a_curve_follow_their_definitions) {
    Desk desk({.cash = 1'000, .fee = 0});
    desk.place(TradeSide::Long, 10);
    const double closes[] = {100, 110, 99, 120};
    for (int i = 0; i < 4; ++i) desk.step(bar_at(i + 1, closes[i], closes[i], closes[i], closes[i]));
    const Statistics stats = statistics(desk.broker, 365.0);
    // equity: 1000 (the first bar, before the fill), 1000, 1100, 990, 1200
    CHECK_EQ(stats.periods, std::size_t{5});
    CHECK_EQ(stats.total_return, 1200.0 / 1000.0 - 1);
    CHECK_EQ(stats.max_drawdown, 990.0 / 1100.0 - 1);
    CHECK_EQ(stats.max_drawdown_duration_ms, 2 * minute);
    CHECK_EQ(stats.buy_and_hold_return, 120.0 / 100.0 - 1);
    CHECK_EQ(stats.exposure, 4.0 / 5.0);
    CHECK_EQ(stats.trades, std::size_t{0});  // still open at the end
    CHECK(std::isnan(stats.win_rate) && std::isnan(stats.profit_factor));
    // Five periods against 365 a year give 1.2^73; the tolerance is scaled to that size.
    CHECK(std::fabs(stats.annual_return - (std::pow(1.2, 365.0 / 5) - 1)) < 1e-9 * std::pow(1.2, 73));
}

// Each result is the daily count (365 with weekends, 252 without) times the third argument: 365 ×
// 1440 = 525600, and 252 × 7.
TEST(periods_per_year_follow_the_interval_and_the_weekends) {
    CHECK_EQ(periods_per_year(86'400'000, true, 1), 365.0);
    CHECK_EQ(periods_per_year(86'400'000, false, 1), 252.0);
    CHECK_EQ(periods_per_year(60'000, true, 1440), 525'600.0);
    CHECK_EQ(periods_per_year(3'600'000, false, 7), 252.0 * 7);
}
