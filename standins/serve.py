"""The run loop of the local platform's HTTP services (identity endpoint, push
endpoint): print where the service listens, serve until SIGTERM or Ctrl-C, close."""

from __future__ import annotations

import signal
import threading


def serve_until_stopped(server, banner: str) -> int:
    """Prints BANNER and serves SERVER until SIGTERM or Ctrl-C, then closes it; 0."""
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print(banner, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0
