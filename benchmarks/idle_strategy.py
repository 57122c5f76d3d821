"""A strategy that does nothing: a backtest run through it costs what surrounds a strategy, the reading included."""


class Idle:
    def __init__(self) -> None:
        self.log: list[str] = []

    def on_candle(self, bar: object) -> None:
        return None

    def on_order(self, order: object) -> None:
        pass

    def on_position(self, position: object) -> None:
        pass


def create() -> Idle:
    return Idle()
