"""Fixtures of the kel tests: the library under test and loopback HTTP servers.

KEL_LIBRARY names the library under test (the tests load nothing else); KEL_HEADER the kel.h
it was built from (default: the repository's); KEL_TEST_SERVICE_PORT the loopback port the
library was built to upload to, when it was.
"""

import http.server
import os
import pathlib
import threading

import pytest

import kel


@pytest.fixture(scope="session")
def library_path():
    path = os.environ.get("KEL_LIBRARY")
    if not path:
        pytest.fail("set KEL_LIBRARY to the library under test")
    return path


@pytest.fixture(scope="session")
def library(library_path):
    return kel.load(library_path)


@pytest.fixture(scope="session")
def header_text():
    default = pathlib.Path(__file__).resolve().parents[2] / "include" / "kel.h"
    return pathlib.Path(os.environ.get("KEL_HEADER", default)).read_text(encoding="utf-8")


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(handler, port=0):
    server = _Server(("127.0.0.1", port), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


@pytest.fixture
def document_server():
    """Serves GET /<anything> with a fixed document; yields (base URL, document)."""
    document = "answer: ünïcode ✓\n".encode() * 1000

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(document)))
            self.end_headers()
            self.wfile.write(document)

        def log_message(self, *args):
            pass

    server = serve(Handler)
    yield "http://127.0.0.1:{}".format(server.server_address[1]), document
    server.shutdown()
    server.server_close()
