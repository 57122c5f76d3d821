// The statistics of a run, from its equity curve (one row per instant) and its round trips. Each is defined here,
// once; the Python package documents the same definitions and its tests check them against an independent library.
//
// r[t], the per-instant return: equity[t] / equity[t-1] - 1, the first measured from the starting cash.
// - total_return: equity[last] / cash - 1; annual_return: (1 + total_return) ^ (periods_per_year / n) - 1
// - annual_volatility: the sample standard deviation of r times sqrt(periods_per_year)
// - sharpe: mean(r) / sample sd(r) * sqrt(periods_per_year), a risk-free rate of 0
// - sortino: mean(r) * periods_per_year / (sqrt(mean(min(r, 0)^2)) * sqrt(periods_per_year))
// - max_drawdown: the lowest equity / (highest equity before it, the starting cash included) - 1, at most 0
// - calmar: annual_return / -max_drawdown
// - max_drawdown_duration: the longest time from a high to the first instant back at it (or the end)
// - trades, win_rate (share with pnl > 0), profit_factor (gains over losses), average, best and worst trade (their
//   returns), exposure (share of instants with a position open), fees
// - buy_and_hold_return: the mean over the instruments of their last close over their first close, less 1
#pragma once

#include "broker.hpp"

#include <cstdint>

namespace kavno::engine {

struct Statistics {
    std::int64_t start_ms = 0, end_ms = 0;
    std::size_t periods = 0;  // rows of the equity curve
    double final_equity = 0;
    double total_return = 0, annual_return = 0, buy_and_hold_return = 0, annual_volatility = 0;
    double sharpe = 0, sortino = 0, calmar = 0, max_drawdown = 0;
    std::int64_t max_drawdown_duration_ms = 0;
    std::size_t trades = 0;
    double win_rate = 0, profit_factor = 0, average_trade = 0, best_trade = 0, worst_trade = 0;
    double exposure = 0, fees = 0;
};

Statistics statistics(const Broker& broker, double periods_per_year);

// Periods in a year for bars of `interval_ms`: 365 days where some bar falls on a Saturday or Sunday (a market that
// trades every day), 252 otherwise; bars shorter than a day count as many per day as a day of the data holds
// (`bars_per_day`: the median day's, so that the days cut short at the ends do not count).
double periods_per_year(std::int64_t interval_ms, bool trades_on_weekends, double bars_per_day);

}  // namespace kavno::engine
