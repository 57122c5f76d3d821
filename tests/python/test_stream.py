"""stream(): an Arrow stream's bars as Candles a batch at a time, the bar rules held across batches (per instrument
with by=), faults named by the stream's row, and memory bounded by the reader's batches."""

import pytest

import kavno_feed as feed
from conftest import taken_by_threads

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")

MINUTE = 60_000
PRICES = ("open", "high", "low", "close", "volume")


def bars(rows, codes=None):
    """`rows` bars a minute apart (per instrument, when `codes` deals them out in turn); close is the row."""
    per = np.arange(rows) // (len(codes) if codes else 1)
    columns = {"open_time": pa.array(per * MINUTE, pa.timestamp("ms", "UTC")),
               **{name: np.arange(rows, dtype=np.float64) for name in PRICES}}
    if codes:
        columns = {"code": [codes[i % len(codes)] for i in range(rows)], **columns}
    return pa.table(columns)


def reader(table, size):
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=size))


def shown(candles):
    return [(c.code, c.close, c.open_time) for c in candles]


@pytest.mark.parametrize("size", [1, 3, 100])
def test_a_stream_gives_the_bars_candles_gives(size):
    table = bars(20)
    assert shown(feed.stream(reader(table, size), code="X", interval=0)) == shown(feed.candles(table, code="X",
                                                                                               interval=0))
    split = bars(30, ["A", "B", "C"])
    by_code = feed.candles_by(split, by="code", interval=0)
    streamed = shown(feed.stream(reader(split, size), by="code", interval=0))
    assert streamed == shown(feed.merge(*by_code.values()))  # the table's order, here the merged one


def test_keys_of_every_kind_and_text_times_stream():
    table = bars(12, ["A", "B"])
    texts = [t.isoformat() for t in table.column("open_time").to_pylist()]
    table = table.set_column(0, "code", table.column("code").combine_chunks().dictionary_encode())
    table = table.set_column(1, "open_time", pa.array(texts))
    assert [c.code for c in feed.stream(reader(table, 5), by="code", interval=0)] == ["A", "B"] * 6


@pytest.mark.leak_check
@pytest.mark.parametrize("table, by, message", [
    (bars(6).set_column(0, "open_time", pa.array([0, 1, 2, 2, 3, 4], pa.int64())), None,
     "column 'open_time', row 3: 1970-01-01T00:02:00Z does not come after the bar before, which closes at "
     "1970-01-01T00:02:59.999Z; sort the bars by time and drop repeated rows, read a table of several instruments "
     "with candles_by(), and check that interval and time_unit are the data's"),
    (bars(8, ["A", "B"]).set_column(1, "open_time", pa.array([0, 0, 1, 1, 2, 0, 3, 3], pa.int64())), "code",
     "column 'open_time', row 5: 1970-01-01T00:00:00Z does not come after the bar before, which closes at "
     "1970-01-01T00:01:59.999Z; sort the bars by time and drop repeated rows, read a table of several instruments "
     "with candles_by(), and check that interval and time_unit are the data's (in the bars of code B)"),
    (bars(6).set_column(4, "close", pa.array([0.0, 1.0, 2.0, 3.0, float("nan"), 5.0])), None,
     "column 'close', row 4: nan is not a finite number; drop or fill such bars before reading them"),
])
def test_a_fault_across_batches_names_the_streams_row_and_ends_it(table, by, message):
    # Integer times count minutes here (time_unit="s" would not do: a minute is 60 of them).
    if table.schema.field("open_time").type == pa.int64():
        table = table.set_column(table.schema.get_field_index("open_time"), "open_time",
                                 pa.array([v * MINUTE for v in table.column("open_time").to_pylist()], pa.int64()))
    stream = feed.stream(reader(table, 2), **({"by": by} if by else {"code": "X"}), interval=0)
    taken = []
    with pytest.raises(ValueError) as info:
        for candle in stream:
            taken.append(candle)
    assert info.value.args == (message,)
    assert len(taken) == (4 if "row 4" in message or "row 5" in message else 2)
    assert list(stream) == []


@pytest.mark.leak_check
@pytest.mark.parametrize("arguments, error, message", [
    ({"code": "X", "by": "code"}, TypeError,
     "stream(): give code= (the stream's one instrument) or by= (its column of instruments), not both"),
    ({}, TypeError, "stream(): give code= (the stream's one instrument) or by= (its column of instruments), not both"),
])
def test_one_instrument_or_a_column_of_them(arguments, error, message):
    with pytest.raises(error) as info:
        feed.stream(reader(bars(3), 2), **arguments, interval=0)
    assert info.value.args == (message,)


@pytest.mark.leak_check
def test_what_is_no_stream_is_refused():
    with pytest.raises(TypeError) as info:
        feed.stream({"open_time": np.zeros(2)}, code="X", interval=0)
    assert info.value.args == ("stream(): expected Arrow data with __arrow_c_stream__ (a RecordBatchReader, a dataset "
                               "scanner's reader, a DuckDB result, a Table, a DataFrame), not dict",)


def test_batches_are_read_as_bars_are_taken_and_let_go():
    pulled = []
    made = bars(1000)

    def batches():
        for index, batch in enumerate(made.to_batches(max_chunksize=100)):
            pulled.append(index)
            yield batch

    stream = feed.stream(pa.RecordBatchReader.from_batches(made.schema, batches()), code="X", interval=0)
    assert pulled == []  # nothing is read before the first bar is asked for
    for _ in range(150):
        next(stream)
    assert pulled == [0, 1]
    assert sum(1 for _ in stream) == 850 and pulled == list(range(10))


def test_memory_stays_that_of_a_few_batches():
    schema = bars(1).schema
    batch_bytes = bars(50_000).to_batches()[0].nbytes
    before = pa.total_allocated_bytes()
    peak = 0

    def batches():
        nonlocal peak
        for index in range(40):
            table = bars(50_000)
            table = table.set_column(0, "open_time", pa.array(
                (np.arange(50_000) + index * 50_000) * MINUTE, pa.timestamp("ms", "UTC")))
            peak = max(peak, pa.total_allocated_bytes() - before)
            yield table.to_batches()[0]

    count = sum(1 for _ in feed.stream(pa.RecordBatchReader.from_batches(schema, batches()), code="X", interval=0))
    assert count == 2_000_000 and peak < 4 * batch_bytes


def test_threads_sharing_a_stream_take_each_bar_once():
    stream = feed.stream(reader(bars(4000, ["A", "B", "C", "D"]), 64), by="code", interval=0)
    assert sorted(taken_by_threads(stream)) == sorted((code, float(i)) for i, code in enumerate(["A", "B", "C", "D"] * 1000))


def test_a_duckdb_result_streams():
    duckdb = pytest.importorskip("duckdb")
    relation = duckdb.sql("SELECT to_timestamp(i * 60)::TIMESTAMPTZ AS open_time, i::DOUBLE AS open, i::DOUBLE AS high, "
                          "i::DOUBLE AS low, i::DOUBLE AS close, 1.0::DOUBLE AS volume FROM range(5000) t(i)")
    assert [c.close for c in feed.stream(relation, code="X", interval=0)] == [float(i) for i in range(5000)]


def test_a_finalizer_that_takes_bars_while_a_candle_is_made_leaves_it_whole():
    # Making a Candle allocates, an allocation may run a collection, and a finalizer may take bars of the same
    # stream, moving it past the batch the Candle is being made from (one row a batch here).
    import gc

    stream = feed.stream(reader(bars(200), 1), code="X", interval=0)
    taken_by_finalizers = []

    class Taker:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            taken_by_finalizers.append(next(stream, None))

    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        closes = []
        for candle in stream:
            Taker()
            closes.append(candle.close)
    finally:
        gc.set_threshold(*threshold)
    by_finalizers = [c.close for c in taken_by_finalizers if c is not None]
    assert sorted(closes + by_finalizers) == [float(i) for i in range(200)]
