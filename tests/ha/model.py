"""What Kelvara must write into its cache, computed from the samples and
the hourly statistics given to Home Assistant: a model of the history and
statistics requests' windows and of the daily reductions, gap filling and
cache writes, written apart from Kelvara's code (32-bit floats rounded at
every step as Kelvara rounds them).

    m = Model(zone="Europe/Berlin", series={METER: [...], FOSSIL: [...]},
              statistics={METER: [{"start", "sum", …}], FOSSIL: [{"start", "mean", …}]})
    rows = {}
    m.update_history(rows, now, installed, METER, FOSSIL)
    m.refresh(rows, installed, now, METER, FOSSIL)
"""

import datetime as dt
import math
import struct
from fractions import Fraction
from zoneinfo import ZoneInfo

MICRO = 1_000_000
DAY = 86400
REFILL_SECONDS = 192 * 3600
STATISTICS_DATES_PER_REQUEST = 365
WINDOW_ROWS = 8
SOURCE_ORDER = {"history": 0, "statistics": 1, "filled": 2}


def f32(x):
    """x rounded to the nearest 32-bit float (ties to even)."""
    if math.isnan(x) or math.isinf(x):
        return x
    return struct.unpack("<f", struct.pack("<f", x))[0]


def _f32_neighbours(c):
    bits = struct.unpack("<I", struct.pack("<f", c))[0]
    out = []
    for b in (bits - 1, bits + 1):
        if 0 <= b < 1 << 32:
            v = struct.unpack("<f", struct.pack("<I", b))[0]
            if not (math.isnan(v) or math.isinf(v)):
                out.append(v)
    return out


def parse_f32(text):
    """A state as Kelvara reads it: a decimal rounded directly to 32 bits;
    None for words."""
    try:
        q = Fraction(text)
    except (ValueError, ZeroDivisionError):
        return None
    c = f32(float(q))
    best = c
    for n in _f32_neighbours(c):
        d_best, d_n = abs(Fraction(best) - q), abs(Fraction(n) - q)
        if d_n < d_best or (d_n == d_best and struct.unpack("<I", struct.pack("<f", n))[0] % 2 == 0):
            best = n
    return best


class Model:
    def __init__(self, zone, series, statistics=None):
        self.zone = ZoneInfo(zone)
        # entity -> [(Unix microseconds, state)], ascending
        self.series = {k: sorted(v) for k, v in series.items()}
        # entity -> the hourly rows given to recorder/import_statistics
        # ({"start": RFC 3339, "sum" or "mean": …}), ascending by start
        self.statistics = {
            k: sorted(((dt.datetime.fromisoformat(r["start"]).timestamp(), r) for r in v), key=lambda p: p[0])
            for k, v in (statistics or {}).items()
        }

    # ---- the clock of Kelvara's zone ----
    def local_date(self, ts):
        return dt.datetime.fromtimestamp(ts, self.zone).date()

    def day_start(self, date):
        """Unix seconds of local midnight of `date`."""
        return int(dt.datetime(date.year, date.month, date.day, tzinfo=self.zone).timestamp())

    # ---- Home Assistant's side ----
    def history(self, entity, start, end, initial=True):
        """The rows a history request for [start, end] (whole seconds, as
        Kelvara sends them) gives: the state in force at start stamped with
        start, then every sample strictly inside."""
        s_us, e_us = start * MICRO, end * MICRO
        rows = self.series.get(entity, [])
        out = []
        if initial:
            before = [r for r in rows if r[0] < s_us]
            if before:
                out.append((s_us, before[-1][1]))
        out += [r for r in rows if s_us < r[0] < e_us]
        return out

    def hourly(self, entity, start, end, kind):
        """The hours a recorder/statistics_during_period request for
        [start, end) gives, as (start in Unix seconds, value): a meter's
        `change` (its sum less the sum of the row before, for the window's
        first row too; 0 without one) or a measurement's `mean`."""
        out = []
        previous = None
        for t, row in self.statistics.get(entity, []):
            if t < start:
                previous = row.get("sum")
                continue
            if t >= end:
                break
            if kind == "change":
                if row.get("sum") is None:
                    continue
                out.append((t, row["sum"] - (previous or 0)))
                previous = row["sum"]
            elif row.get("mean") is not None:
                out.append((t, row["mean"]))
        return out

    # ---- Kelvara's reductions ----
    @staticmethod
    def green(values):
        total = f32(0.0)
        for v in values:
            total = f32(total + v)
        n = len(values)
        if n == 0:
            return math.nan
        return f32(100 - f32(total / f32(float(n))))

    @staticmethod
    def delta(values):
        high = low = f32(0.0)
        for v in values:
            if v > high:
                high = v
            if low > v or low == 0:
                low = v
        return f32(high - low)

    def reduce(self, rule, rows):
        values = [v for v in (parse_f32(s) for _, s in rows) if v is not None]
        return self.green(values) if rule == "green" else self.delta(values)

    def statistics_days(self, rule, entity, first, last):
        """{date: value} of the local dates first to last from the hourly
        statistics, asked in pieces of at most a year: each hour counts for
        the date it starts in, its value rounded to 32 bits and added in
        time order in single precision; the share is 100 less the mean."""
        kind = "mean" if rule == "green" else "change"
        one = dt.timedelta(days=1)
        values = {}
        d = first
        while d <= last:
            to = min(last, d + dt.timedelta(days=STATISTICS_DATES_PER_REQUEST - 1))
            for t, v in self.hourly(entity, self.day_start(d), self.day_start(to + one), kind):
                date = self.local_date(t)
                if d <= date <= to:
                    values.setdefault(date, []).append(f32(v))
            d = to + one
        if rule == "green":
            return {date: self.green(vs) for date, vs in values.items()}
        out = {}
        for date, vs in values.items():
            total = f32(0.0)
            for v in vs:
                total = f32(total + v)
            out[date] = total
        return out

    def day_window(self, now):
        """The single-day window: `now` moved back by its clock's hours,
        minutes and seconds, and forward to 23:59:59 by elapsed time, in
        whole seconds as sent."""
        clock = dt.datetime.fromtimestamp(now, self.zone)
        elapsed = clock.hour * 3600 + clock.minute * 60 + clock.second
        return math.floor(now - elapsed), math.floor(now + (DAY - 1 - elapsed))

    def day(self, rule, entity, now):
        """The single-day form: the clock day of `now`."""
        start, end = self.day_window(now)
        return self.reduce(rule, self.history(entity, start, end))

    def bulk(self, rule, entity, start, now):
        """The bulk form: one (key, value, source) per local date from
        start's to now's: raw history where it has parsed samples (but for
        the first such date after dates without any), else the statistics of
        the date, else gap-filled."""
        rows = self.history(entity, math.floor(start), math.floor(now))
        groups = {}  # date -> samples, in order of the first sample
        for ts, state in rows:
            date = self.local_date(ts / MICRO)
            if parse_f32(state) is None:
                continue
            groups.setdefault(date, []).append((ts, state))
        first, today = self.local_date(start), self.local_date(now)
        known = {d: (self.reduce(rule, g), "history") for d, g in groups.items() if first <= d <= today}
        # The dates raw history leaves out, from the first to the last of
        # them, are asked of the statistics; those it gives take their values.
        # When raw history begins after the first date, its first date (the
        # oldest the purge left, so only part of it) is taken from the
        # statistics too, unless it is today.
        one = dt.timedelta(days=1)
        missing = [first + one * i for i in range((today - first).days + 1) if first + one * i not in known]
        if missing:
            partial = None
            if missing[0] == first:
                d = first
                while d < today and d not in known:
                    d += one
                if d < today:
                    partial = d
            last = max(missing[-1], partial) if partial else missing[-1]
            for date, value in self.statistics_days(rule, entity, missing[0], last).items():
                if date not in known or date == partial:
                    known[date] = (value, "statistics")
        known = sorted((d, v, src) for d, (v, src) in known.items())
        if not known:
            return []
        out = []
        d = first
        while d < known[0][0]:
            out.append((self.day_start(d), 0.0, "filled"))
            d += one
        previous = None
        for date, value, source in known:
            if previous is not None:
                d = previous[0] + one
                while d < date:
                    out.append((self.day_start(d), previous[1], "filled"))
                    d += one
            out.append((self.day_start(date), value, source))
            previous = (date, value)
        d = previous[0] + one
        while d <= today:
            out.append((self.day_start(d), previous[1], "filled"))
            d += one
        return out

    # ---- the cache ----
    def refresh(self, rows, past, now, meter, fossil):
        """refreshCacheFromPast: the two bulk series paired by position; a
        day with a zero from either sensor only fills a missing row."""
        green = self.bulk("green", fossil, past, now)
        used = self.bulk("delta", meter, past, now)
        for (key, g, gsrc), (_, c, csrc) in zip(green, used):
            source = max(gsrc, csrc, key=SOURCE_ORDER.get)
            if g != 0 and c != 0:
                rows[key] = (g, c, source)
            else:
                rows.setdefault(key, (g, c, source))

    def update_history(self, rows, now, installed, meter, fossil):
        """One hourly run: today's row, then the 192-hour refill when the
        window does not hold exactly eight rows."""
        g = self.day("green", fossil, now)
        c = self.day("delta", meter, now)
        rows[self.day_window(now)[0]] = (g, c, "history")
        bound = self.day_start(self.local_date(now) - dt.timedelta(days=8))
        in_window = [k for k in rows if k > bound]
        if len(in_window) != WINDOW_ROWS and now - installed > REFILL_SECONDS:
            self.refresh(rows, now - REFILL_SECONDS, now, meter, fossil)
