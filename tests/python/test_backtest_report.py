"""The reports of a backtest as a person sees them: the PNG's panels and statistics, and the HTML page in a real
headless Chromium (it loads with no console error, draws its charts, zooms into a day, and a hovered fill shows its
order)."""

import io
import pathlib
import shutil

import pytest

pytestmark = pytest.mark.tooling
np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")
pytest.importorskip("matplotlib")

import kavno_backtest  # noqa: E402
import kavno_feed  # noqa: E402
from kavno import TradeSide  # noqa: E402
from kavno_backtest import report  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
START = 1_704_067_200_000


class Flip:
    """Buys 1 of each instrument every 500 bars and sells it 250 bars later."""

    def on_start(self, broker):
        self.broker, self.seen = broker, {}

    def on_candle(self, bar):
        count = self.seen[bar.code] = self.seen.get(bar.code, 0) + 1
        if count % 500 == 1:
            self.broker.order(bar.code, TradeSide.Long, 1.0)
        elif count % 500 == 251:
            self.broker.order(bar.code, TradeSide.Short, 1.0)


@pytest.fixture(scope="module")
def result():
    rng = np.random.default_rng(11)
    data = {}
    for code in ("BTCUSDT", "ETHUSDT"):
        close = 100 * np.exp(np.cumsum(rng.normal(0, 0.001, 3000)))
        opens = np.r_[100.0, close[:-1]]
        data[code] = kavno_feed.candles(pa.table({
            "open_time": START + np.arange(3000, dtype=np.int64) * 60_000, "open": opens,
            "high": np.maximum(opens, close), "low": np.minimum(opens, close), "close": close,
            "volume": np.ones(3000)}), code=code, interval=0)
    return kavno_backtest.run(Flip(), data, fee=0.0)


def test_the_png_shows_equity_against_buy_and_hold_the_drawdown_the_fills_and_the_statistics(result, tmp_path):
    figure = report.figure(result)
    drawn = {artist.get_gid() for axes in figure.axes for artist in axes.get_children() if artist.get_gid()}
    assert {"equity", "buy_and_hold", "drawdown", "price BTCUSDT", "buys BTCUSDT", "sells ETHUSDT",
            "statistics"} <= drawn
    equity = next(line for axes in figure.axes for line in axes.get_lines() if line.get_gid() == "equity")
    final = result.stats["total_return"] * 100
    assert equity.get_ydata()[-1] == pytest.approx(final)
    table = next(artist for axes in figure.axes for artist in axes.get_children() if artist.get_gid() == "statistics")
    cells = {table[row, 0].get_text().get_text(): table[row, 1].get_text().get_text() for row in range(21)}
    assert cells["trades"] == str(result.stats["trades"]) and cells["total return"] == f"{final / 100:.2%}"
    report.save_png(result, tmp_path / "run.png")
    assert (tmp_path / "run.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver")
    binary, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if binary is None or driver is None:
        pytest.skip("needs Chromium and its driver (apt-get install chromium chromium-driver; .ci/run does)")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1100",
                     "--disable-dev-shm-usage"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    from selenium.webdriver.chrome.service import Service

    session = webdriver.Chrome(options=options, service=Service(driver))
    yield session
    session.quit()


def test_the_html_page_loads_draws_zooms_and_shows_a_fills_order_in_chromium(result, tmp_path, browser):
    pytest.importorskip("plotly")
    from selenium.webdriver.support.ui import WebDriverWait

    page = tmp_path / "run.html"
    report.save_html(result, page)
    assert "<script" in page.read_text() and "cdn" not in page.read_text()[:2000].lower()  # nothing to fetch
    browser.get(page.as_uri())
    WebDriverWait(browser, 60).until(lambda b: b.execute_script(
        "const p = document.querySelector('.js-plotly-plot'); return p && p._fullLayout && "
        "document.querySelectorAll('.js-plotly-plot .main-svg').length > 0"))
    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == []
    names = browser.execute_script("return document.querySelector('.js-plotly-plot').data.map(t => t.name)")
    assert {"strategy, %", "buy and hold, %", "drawdown, %", "BTCUSDT", "BTCUSDT buys", "ETHUSDT sells"} <= set(names)

    day = [START + 86_400_000, START + 2 * 86_400_000 - 1]  # a day of minute bars, as one would zoom to a month
    browser.execute_script("Plotly.relayout(document.querySelector('.js-plotly-plot'), "
                           "{'xaxis.range': arguments[0].map(t => new Date(t).toISOString())})", day)
    shown = browser.execute_script("return document.querySelector('.js-plotly-plot')._fullLayout.xaxis.range")
    assert shown[0].startswith("2024-01-02")

    buys = names.index("BTCUSDT buys")
    text = browser.execute_script(
        "const p = document.querySelector('.js-plotly-plot');"
        "Plotly.relayout(p, {'xaxis.autorange': true});"
        "const trace = p.data[arguments[0]];"  # the fills' subplot, named by its axes
        "Plotly.Fx.hover(p, [{curveNumber: arguments[0], pointNumber: 0}], (trace.xaxis || 'x') + (trace.yaxis || 'y'));"
        "const hover = p.querySelector('.hovertext'); return hover ? hover.textContent : null", buys)
    assert text is not None and text.startswith("order 1: long 1 BTCUSDT at ")

    shot = browser.get_screenshot_as_png()
    pixels = np.asarray(__import__("matplotlib.image", fromlist=["imread"]).imread(io.BytesIO(shot), format="png"))
    colours = {tuple(pixel) for pixel in (pixels[::7, ::7, :3] * 255).astype(int).reshape(-1, 3)}
    assert len(colours) > 50  # charts, not a blank page
