/*
 * Reduces a finished run to summary statistics. One pass over the equity curve gives the annual
 * return, volatility, Sharpe, Sortino, drawdown depth and duration and exposure. One pass over the
 * closed round trips gives the win rate, profit factor and trade returns, and the broker's marks
 * against first closes give buy-and-hold. Values that cannot be defined, such as volatility from
 * one row or averages of no trades, come out as NaN or infinity rather than 0.
 */
#include "stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavno::engine {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

}  // namespace

Statistics statistics(const Broker& broker, double periods_per_year) {
    Statistics out;
    const auto& curve = broker.equity_curve();
    const double cash = broker.settings().cash;
    out.fees = broker.fees();
    out.periods = curve.size();
    // An empty curve counts as ending at the starting cash, so total_return is 0.
    out.final_equity = curve.empty() ? cash : curve.back().equity;
    out.total_return = out.final_equity / cash - 1;
    if (curve.empty()) {
        out.annual_return = out.annual_volatility = out.sharpe = out.sortino = out.calmar = nan;
    } else {
        out.start_ms = curve.front().time_ms;
        out.end_ms = curve.back().time_ms;
        const double n = static_cast<double>(curve.size());
        // A final equity at or below 0 gives -100% instead of a fractional power of a non-positive
        // ratio; 10% over 126 rows at 252 a year gives 1.1^2 - 1 = 21%.
        out.annual_return = out.final_equity <= 0 ? -1.0 : std::pow(out.final_equity / cash, periods_per_year / n) - 1;

        // Mean and sample variance in one pass (Welford), and the downside's mean square.
        double mean = 0, squares = 0, downside = 0, previous = cash, peak = cash;
        std::int64_t peak_ms = curve.front().time_ms, longest = 0;
        std::size_t exposed = 0;
        bool below = false;
        for (std::size_t t = 0; t < curve.size(); ++t) {
            const double equity = curve[t].equity;
            const double r = equity / previous - 1;
            previous = equity;
            const double step = r - mean;
            mean += step / static_cast<double>(t + 1);
            squares += step * (r - mean);
            if (r < 0) downside += r * r;
            exposed += curve[t].exposed;
            // Reaching the peak again ends a drawdown, whose duration runs from the peak's time to
            // this instant.
            if (equity >= peak) {
                if (below) longest = std::max(longest, curve[t].time_ms - peak_ms);
                below = false;
                peak = equity;
                peak_ms = curve[t].time_ms;
            } else {
                below = true;
                out.max_drawdown = std::min(out.max_drawdown, equity / peak - 1);
            }
        }
        if (below) longest = std::max(longest, curve.back().time_ms - peak_ms);  // a drawdown still open at the end
        out.max_drawdown_duration_ms = longest;
        out.exposure = static_cast<double>(exposed) / n;
        // The sample standard deviation needs two rows; with one, it and the Sharpe ratio are NaN.
        const double sd = curve.size() > 1 ? std::sqrt(squares / (n - 1)) : nan;
        const double root = std::sqrt(periods_per_year);
        out.annual_volatility = sd * root;
        out.sharpe = sd > 0 ? mean / sd * root : nan;
        const double downside_risk = std::sqrt(downside / n) * root;
        // With no negative return the downside risk is 0, and the sign of the mean picks +inf,
        // -inf or NaN.
        out.sortino = downside_risk > 0 ? mean * periods_per_year / downside_risk
                                        : (mean > 0 ? infinity : (mean < 0 ? -infinity : nan));
        out.calmar = out.max_drawdown < 0 ? out.annual_return / -out.max_drawdown : nan;
    }

    double gains = 0, losses = 0, sum = 0;
    std::size_t wins = 0;
    out.best_trade = out.worst_trade = nan;
    for (const Trade& trade : broker.trades()) {
        (trade.pnl > 0 ? gains : losses) += trade.pnl;
        wins += trade.pnl > 0;
        sum += trade.return_;
        out.best_trade = std::isnan(out.best_trade) ? trade.return_ : std::max(out.best_trade, trade.return_);
        out.worst_trade = std::isnan(out.worst_trade) ? trade.return_ : std::min(out.worst_trade, trade.return_);
    }
    out.trades = broker.trades().size();
    const double count = static_cast<double>(out.trades);
    out.win_rate = out.trades ? static_cast<double>(wins) / count : nan;
    out.average_trade = out.trades ? sum / count : nan;
    // Infinity with gains and no losses, NaN with neither.
    out.profit_factor = losses < 0 ? gains / -losses : (gains > 0 ? infinity : nan);

    double held = 0;
    std::size_t instruments = 0;
    for (std::size_t i = 0; i < broker.instruments(); ++i) {
        // An instrument that never closed a bar has a NaN first close and is left out of the mean.
        if (std::isnan(broker.first_close(i))) continue;
        held += broker.mark(i) / broker.first_close(i) - 1;
        ++instruments;
    }
    out.buy_and_hold_return = instruments ? held / static_cast<double>(instruments) : nan;
    return out;
}

double periods_per_year(std::int64_t interval_ms, bool trades_on_weekends, double bars_per_day) {
    constexpr std::int64_t day_ms = 86'400'000;
    const double days = trades_on_weekends ? 365.0 : 252.0;
    // Bars of a day or longer scale from the day count: weekly bars on 252 days give 252 / 7 = 36.
    if (interval_ms >= day_ms) return days * static_cast<double>(day_ms) / static_cast<double>(interval_ms);
    return days * bars_per_day;
}

}  // namespace kavno::engine
