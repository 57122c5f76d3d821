/*
 * Keeps one cash balance across instruments whose data sits in parallel per-index vectors, all
 * grown together by add_instrument. submit validates an order and then either fills it at once or
 * queues it on its instrument. open_bar works that queue against a bar, and close_bar then sets
 * the mark that equity, margin and later checks use. Every fill goes through fill, which applies
 * slippage, repeats the margin check and passes the signed volume to book_fill, which moves cash,
 * the position, the holding list and the round-trip record. Each status change is appended to the
 * caller's changes vector in the order it happens.
 */
#include "broker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kavno::engine {

namespace {

// A number as Python's repr shows a float: the shortest text that reads back the same.
std::string shown(double value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    std::string out(text, written.ptr);
    // Integral values come out as "42", so ".0" is added to give "42.0"; nan and inf are left as
    // to_chars writes them.
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// Two decimals for amounts in refusal messages: 1234.5 becomes "1234.50".
std::string money(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// A volume so small against the ones it came from that it is rounding, not a holding.
bool negligible(double volume, double scale) { return std::fabs(volume) <= 1e-12 * scale; }

double signed_volume(TradeSide side, double volume) { return side == TradeSide::Long ? volume : -volume; }

}  // namespace

Broker::Broker(const Settings& settings) : settings_(settings), cash_(settings.cash) {}

// Every per-instrument vector gains one entry here, so one index addresses all of them; the mark
// and first close start as NaN until a close or fill sets them.
std::size_t Broker::add_instrument(std::string code) {
    codes_.push_back(std::move(code));
    positions_.emplace_back();
    marks_.push_back(std::nan(""));
    firsts_.push_back(std::nan(""));
    open_trades_.emplace_back();
    pending_.emplace_back();
    return positions_.size() - 1;
}

// Linear search by exact code; if codes repeat, the first one added wins.
std::size_t Broker::find(std::string_view code) const noexcept {
    for (std::size_t i = 0; i < codes_.size(); ++i) {
        if (codes_[i] == code) return i;
    }
    return no_instrument;
}

// Both sum over the positions held only (in index order), so that an instant of many instruments and few positions
// costs little.
double Broker::equity() const noexcept {
    double value = cash_;
    for (const std::size_t i : holding_) value += positions_[i].volume * marks_[i];
    return value;
}

// Gross exposure at the marks over the leverage: at leverage 2, a long of 10 at 100 and a short of
// 5 at 50 use (1000 + 250) / 2 = 625.
double Broker::used_margin() const noexcept {
    double used = 0;
    for (const std::size_t i : holding_) used += std::fabs(positions_[i].volume) * marks_[i];
    return used / settings_.leverage;
}

std::string Broker::refusal(std::size_t instrument, TradeSide side, double volume, double price) const {
    const double held = positions_[instrument].volume;
    const double after = held + signed_volume(side, volume);
    // A residual short within 1e-12 of the order's volume is rounding, so selling exactly what is
    // held still passes.
    if (!settings_.allow_short && after < 0 && !negligible(after, volume)) {
        return "sells " + shown(volume) + " " + codes_[instrument] + " but " + shown(std::max(held, 0.0)) +
               " are held, and short selling is off (allow_short=False)";
    }
    // Only what the order adds to the exposure needs margin; reducing or closing a position never does.
    const double added = std::fabs(after) - std::fabs(held);
    // A NaN price, a market order before any close, skips the margin check here; fill checks again
    // at the real price.
    if (added <= 0 || std::isnan(price)) return {};
    // For example, at leverage 1 and fee 0.001, buying 2 at 100 from flat needs 200 + 0.2 = 200.2.
    const double needed = added * price / settings_.leverage + settings_.fee * volume * price;
    const double free = equity() - used_margin();
    // The relative and absolute tolerances let an order that uses exactly the free margin pass
    // despite rounding.
    if (needed > free * (1 + 1e-12) + 1e-9) {
        return "needs " + money(needed) + " of margin and fees, and " + money(std::max(free, 0.0)) + " is free";
    }
    return {};
}

void Broker::reject(Order& order, std::string reason, std::int64_t now_ms) {
    order.status = OrderStatus::Rejected;
    order.reason = std::move(reason);
    order.done_ms = now_ms;
}

std::size_t Broker::submit(std::string_view code, TradeSide side, double volume, std::optional<double> limit,
                           std::int64_t now_ms, std::vector<Change>& changes) {
    // The order is stored before validation, so a rejected order also gets an index and stays in
    // orders().
    const std::size_t index = orders_.size();
    Order& order = orders_.emplace_back();
    order.instrument = find(code);
    order.code = code;
    order.type = limit ? TradeType::Limit : TradeType::Market;
    order.side = side;
    order.volume = volume;
    order.price = limit.value_or(0.0);
    order.create_ms = now_ms;
    if (order.instrument == no_instrument) {
        reject(order, "unknown instrument '" + order.code + "'", now_ms);
    } else if (!std::isfinite(volume) || volume <= 0) {
        reject(order, "the volume must be a finite number above 0, not " + shown(volume), now_ms);
    } else if (limit && (!std::isfinite(*limit) || *limit <= 0)) {
        reject(order, "the limit price must be a finite number above 0, not " + shown(*limit), now_ms);
    } else if (std::string why = refusal(order.instrument, side, volume, limit.value_or(marks_[order.instrument]));
               !why.empty()) {
        reject(order, std::move(why), now_ms);
    } else {
        changes.push_back({index, OrderStatus::Submitted, no_instrument});
        // Without a mark yet, a market order under FillRule::Close waits in the queue for the next
        // open.
        if (!limit && settings_.fill == FillRule::Close && !std::isnan(marks_[order.instrument])) {
            fill(index, marks_[order.instrument], now_ms, changes);
        } else {
            pending_[orders_[index].instrument].push_back(index);
        }
        return index;
    }
    changes.push_back({index, OrderStatus::Rejected, no_instrument});
    return index;
}

// Only Submitted orders sit in a queue, so a Submitted index is always found there.
bool Broker::cancel(std::size_t index, std::int64_t now_ms, std::vector<Change>& changes) {
    if (index >= orders_.size() || orders_[index].status != OrderStatus::Submitted) return false;
    Order& order = orders_[index];
    auto& waiting = pending_[order.instrument];
    waiting.erase(std::find(waiting.begin(), waiting.end(), index));
    order.status = OrderStatus::Canceled;
    order.done_ms = now_ms;
    changes.push_back({index, OrderStatus::Canceled, no_instrument});
    return true;
}

void Broker::open_bar(std::size_t instrument, const Bar& bar, std::vector<Change>& changes) {
    auto& waiting = pending_[instrument];
    if (waiting.empty()) return;
    std::vector<std::size_t> still;
    // The queue is moved out and rebuilt from the limits that did not trade, so they keep their
    // placement order.
    for (const std::size_t index : std::vector<std::size_t>(std::move(waiting))) {
        const Order& order = orders_[index];
        double price = bar.open;
        if (order.type == TradeType::Limit) {
            const bool buy = order.side == TradeSide::Long;
            if (buy ? bar.low > order.price : bar.high < order.price) {
                still.push_back(index);
                continue;
            }
            // A buy limit at 100 fills at 98 on a bar opening at 98, and at 100 on a bar opening
            // at 103 with a low of 99.
            price = buy ? std::min(bar.open, order.price) : std::max(bar.open, order.price);
        }
        fill(index, price, bar.open_ms, changes);
    }
    waiting = std::move(still);
}

void Broker::close_bar(std::size_t instrument, const Bar& bar) noexcept {
    // The first close is kept once, for buy-and-hold; every close replaces the mark.
    if (std::isnan(firsts_[instrument])) firsts_[instrument] = bar.close;
    marks_[instrument] = bar.close;
    last_ms_ = bar.close_ms;
}

void Broker::fill(std::size_t index, double price, std::int64_t now_ms, std::vector<Change>& changes) {
    Order& order = orders_[index];
    // A slippage of 0.001 turns a buy at 100 into 100.1 and a sell at 100 into 99.9, before the
    // fee is taken.
    price *= order.side == TradeSide::Long ? 1 + settings_.slippage : 1 - settings_.slippage;
    // Checked again at the slipped price, because marks and cash may have moved since the order
    // was placed.
    if (std::string why = refusal(order.instrument, order.side, order.volume, price); !why.empty()) {
        reject(order, std::move(why), now_ms);
        changes.push_back({index, OrderStatus::Rejected, no_instrument});
        return;
    }
    const double fee = settings_.fee * order.volume * price;
    order.status = OrderStatus::Filled;
    order.filled_volume = order.volume;
    order.filled_price = price;
    order.fee = fee;
    order.done_ms = now_ms;
    book_fill(order.instrument, signed_volume(order.side, order.volume), price, fee, now_ms);
    changes.push_back({index, OrderStatus::Filled, order.instrument, positions_[order.instrument]});
}

void Broker::book_fill(std::size_t instrument, double delta, double price, double fee, std::int64_t now_ms) {
    Position& position = positions_[instrument];
    Open& trade = open_trades_[instrument];
    const double held = position.volume;
    const double scale = std::max(std::fabs(held), std::fabs(delta));
    double after = held + delta;
    if (negligible(after, scale)) after = 0;
    cash_ -= delta * price + fee;
    fees_ += fee;

    // A fill against the position first closes up to the held volume and opens the rest: selling 5
    // against a long of 3 closes 3, opens a short of 2, and puts 3/5 of the fee on the close.
    const bool reduces = held != 0 && (held > 0) != (delta > 0);
    const double closing = reduces ? std::min(std::fabs(delta), std::fabs(held)) : 0.0;
    const double opening = std::fabs(delta) - closing;
    const double closing_fee = fee * closing / std::fabs(delta);
    if (closing > 0) {
        trade.exit_value += closing * price;
        trade.exited += closing;
        trade.fees += closing_fee;
        if (after == 0 || (after > 0) != (held > 0)) {  // flat, or reversed: the round trip ends here
            const double sign = trade.side == TradeSide::Long ? 1.0 : -1.0;
            Trade done;
            done.instrument = instrument;
            done.side = trade.side;
            done.volume = trade.peak;
            done.entry_price = trade.entry_value / trade.entered;
            done.exit_price = trade.exit_value / trade.exited;
            done.entry_ms = trade.entry_ms;
            done.exit_ms = now_ms;
            done.fees = trade.fees;
            // For a short with 2 entered at 100 and 2 exited at 90, this is -1 * (180 - 200) = 20
            // before fees.
            done.pnl = sign * (trade.exit_value - done.entry_price * trade.exited) - trade.fees;
            done.return_ = done.pnl / trade.entry_value;
            trades_.push_back(done);
            // Resetting here lets a reversal's opening part start a fresh round trip just below.
            trade = Open{};
        }
    }
    if (opening > 0 && !negligible(opening, scale)) {
        if (!trade.active) {
            trade.active = true;
            trade.side = delta > 0 ? TradeSide::Long : TradeSide::Short;
            trade.entry_ms = now_ms;
        }
        trade.entry_value += opening * price;
        trade.entered += opening;
        trade.fees += fee - closing_fee;
    }
    if (trade.active) trade.peak = std::max(trade.peak, std::fabs(after));

    const bool was_held = held != 0;
    // holding_ stays sorted: an instrument joins when it goes from flat to held and leaves when it
    // goes flat; a reversal changes nothing.
    if ((after != 0) != was_held) {
        const auto at = std::lower_bound(holding_.begin(), holding_.end(), instrument);
        if (was_held) {
            holding_.erase(at);
        } else {
            holding_.insert(at, instrument);
        }
    }
    // A position opened at an instrument's first open, before any close, is worth its fill price until then.
    if (std::isnan(marks_[instrument])) marks_[instrument] = price;
    if (after == 0) {
        position = Position{};
    } else if (!reduces) {
        // Adding averages the price by volume: 2 at 100 plus 1 at 130 gives 3 at 110.
        position.price = (std::fabs(held) * position.price + std::fabs(delta) * price) / std::fabs(after);
        position.volume = after;
    } else if ((after > 0) != (held > 0)) {
        position = Position{after, price};  // reversed: what is left was opened at this price
    } else {
        position.volume = after;  // reduced: the rest keeps its average price
    }
}

void Broker::record_equity(std::int64_t time_ms) { equity_.push_back({time_ms, cash_, equity(), !holding_.empty()}); }

}  // namespace kavno::engine
