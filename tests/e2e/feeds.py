"""Messages the e2e tests feed, the row texts they expect, and the sample servers."""

import json
import os
import signal

import tgharness as h


def alert_row(symbol, tier="A", alert_type="hod_break", code="H", price=12.34, move=5.2,
              volume=1_500_000, volume_display="1.5M", ratio=3.25, country="USA",
              float_display="12.5M (3.2%)", timestamp="2026-01-05T14:30:00Z", **extra):
    row = {
        "timestamp": timestamp,
        "symbol": symbol,
        "alert_type": alert_type,
        "alert_type_code": code,
        "alert_type_display": "HOD Break",
        "price": price,
        "move_amount": 0.61,
        "move_percent": move,
        "volume": volume,
        "volume_display": volume_display,
        "volume_ratio": ratio,
        "tier": tier,
        "tier_display": tier,
        "details": "Break #2",
        "country": country,
        "float_display": float_display,
        "company_name": f"{symbol} Holdings Inc",
        "sector": "Technology",
        "industry": "Software",
        "data_source": "polygon",
        "recommendation": "TAKE",
        "confidence_score": 0.8,
        "reasoning": ["volume"],
    }
    row.update(extra)
    return row


def alert_message(row):
    return json.dumps({"type": "Alert", "data": row})


def news_message(symbol, headline=None, keywords=("merger",), sentiment=0.9, breaking=True):
    articles = []
    if headline is not None:
        articles.append({
            "provider": "benzinga",
            "article_id": "n-1",
            "headline": headline,
            "article_time": "2026-01-05T14:29:00Z",
            "matched_keywords": list(keywords),
        })
    return json.dumps({"type": "NewsContext", "data": {
        "symbol": symbol,
        "timestamp": "2026-01-05T14:29:30Z",
        "has_breaking_news": breaking,
        "articles": articles,
        "lookback_minutes": 30,
        "keywords": list(keywords),
        "news_sentiment": sentiment,
    }})


def expected_row_text(row, news_cell=""):
    """The first line of a drawn row between "│ " and the right border (UTC, no bar time)."""
    ratio = ">999" if row["volume_ratio"] >= 999.95 else f"{row['volume_ratio']:.1f}"
    volume = f"{row['volume_display']:>6}({ratio:>5}x)"
    text = (
        f"{row['alert_type_code']} {row['symbol']:6} {'$' + format(row['price'], '.2f'):>8} "
        f"{format(row['move_percent'], '+.2f') + '%':>8} {volume:>14} "
        f"{row.get('country') or '---':>3} {row.get('float_display') or '--':>11} {'':5} "
        f"{row['tier_display']} {'--------'} {news_cell:12}"
    )
    return text


def write_messages(work, messages, prefix="msg"):
    paths = []
    for i, text in enumerate(messages):
        paths.append(work.write(f"{prefix}-{i:03d}.json", text))
    return paths


def records(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
    except OSError:
        pass
    return out


class WsServer:
    """ws_test_server in a process of its own; with tls, over TLS with the test CA."""

    def __init__(self, work, mode_args, extra=(), tls=False):
        exe = os.path.join(h.BIN_DIR, "ws_test_server")
        h.require_executable(exe, "ws_test_server")
        self.port_file = work.file("ws.port")
        self.record_file = work.file("ws.record")
        self.tls = tls
        argv = [exe, "--port-file", self.port_file, "--record", self.record_file] + list(extra)
        if tls:
            self.certs = work.file("certs")
            h.make_certs(self.certs)
            argv += ["--cert", os.path.join(self.certs, "server.pem"),
                     "--key", os.path.join(self.certs, "server-key.pem")]
        self.proc = h.Background(argv + list(mode_args), cwd=work.path)
        self.port = h.read_port(self.port_file)

    @property
    def url(self):
        return f"{'wss' if self.tls else 'ws'}://127.0.0.1:{self.port}/api/ws/alerts"

    @property
    def ca(self):
        return os.path.join(self.certs, "ca.pem")

    def records(self):
        return records(self.record_file)

    def events(self, kind):
        return [r for r in self.records() if r.get("event") == kind]

    def stop(self):
        self.proc.stop()


class QuicServer:
    """quic_test_server in a process of its own, with the test CA."""

    def __init__(self, work, mode_args, extra=()):
        exe = os.path.join(h.BIN_DIR, "quic_test_server")
        h.require_executable(exe, "quic_test_server")
        self.certs = work.file("certs")
        h.make_certs(self.certs)
        self.port_file = work.file("quic.port")
        self.record_file = work.file("quic.record")
        argv = [exe, "--port-file", self.port_file, "--record", self.record_file,
                "--cert", os.path.join(self.certs, "server.pem"),
                "--key", os.path.join(self.certs, "server-key.pem")] + list(extra)
        self.proc = h.Background(argv + list(mode_args), cwd=work.path)
        self.port = h.read_port(self.port_file)

    @property
    def url(self):
        return f"quic://127.0.0.1:{self.port}"

    @property
    def ca(self):
        return os.path.join(self.certs, "ca.pem")

    def records(self):
        return records(self.record_file)

    def stop(self):
        self.proc.stop()
