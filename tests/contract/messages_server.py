"""A scripted Messages API server on loopback, for running the coding CLI against.

Answers GET /api/hello, and POST /v1/messages as the API does: streamed as server-sent events
(message_start, content_block_start/_delta/_stop, message_delta with usage, message_stop) when the
request asks to stream, one JSON message otherwise. What every reply holds is set by the mode:

  text   one text reply; each turn reports 1234 input, 56 output, 900 cache-read, 78 cache-write tokens
  tools  a Bash tool call (echo) every turn, with the same usage
  big    one text reply reporting 1,000,000 / 200,000 / 300,000 / 50,000 tokens
  401    HTTP 401 authentication_error to every request
  529    HTTP 529 overloaded_error to every request for a message (the API is overloaded)
  hang   reads every request for a message and never answers it
  403    HTTP 403 permission_error to every request for a message
  toolong  HTTP 400 invalid_request_error "prompt is too long" to every request for a message

Run as a program it serves until killed and writes its port to --port-file once it listens.
"""

import argparse
import http.server
import itertools
import json
import os
import threading
import time

SMALL_USAGE = {"input_tokens": 1234, "output_tokens": 56, "cache_read_input_tokens": 900,
               "cache_creation_input_tokens": 78}
BIG_USAGE = {"input_tokens": 1000000, "output_tokens": 200000, "cache_read_input_tokens": 300000,
             "cache_creation_input_tokens": 50000}
HELLO_TEXT = "Hello from the stand-in server."
MODES = ("text", "tools", "big", "401", "529", "hang", "403", "toolong")

_ids = itertools.count(1)


def _content(mode):
    """The reply's content blocks and its stop reason."""
    if mode == "tools":
        n = next(_ids)
        return [{"type": "tool_use", "id": "toolu_%024d" % n, "name": "Bash",
                 "input": {"command": "echo turn %d" % n, "description": "Print a line"}}], "tool_use"
    return [{"type": "text", "text": HELLO_TEXT}], "end_turn"


def _events(message, blocks, usage):
    """The server-sent events of one streamed reply."""
    start = dict(message, content=[], stop_reason=None, stop_sequence=None,
                 usage=dict(usage, output_tokens=1))
    yield "message_start", {"type": "message_start", "message": start}
    for index, block in enumerate(blocks):
        if block["type"] == "text":
            yield "content_block_start", {"type": "content_block_start", "index": index,
                                          "content_block": {"type": "text", "text": ""}}
            yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                          "delta": {"type": "text_delta", "text": block["text"]}}
        else:
            yield "content_block_start", {"type": "content_block_start", "index": index,
                                          "content_block": dict(block, input={})}
            yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                          "delta": {"type": "input_json_delta",
                                                    "partial_json": json.dumps(block["input"])}}
        yield "content_block_stop", {"type": "content_block_stop", "index": index}
    yield "message_delta", {"type": "message_delta",
                            "delta": {"stop_reason": message["stop_reason"], "stop_sequence": None},
                            "usage": usage}
    yield "message_stop", {"type": "message_stop"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    mode = "text"
    log_file = None

    def log_message(self, fmt, *args):
        if self.log_file:
            with open(self.log_file, "a", encoding="utf-8") as log:
                log.write("%s %s\n" % (self.command, fmt % args))

    def _send_json(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        if status >= 400:
            self.send_header("x-should-retry", "false")
        self.end_headers()
        self.wfile.write(data)

    def _refuse_key(self):
        self._send_json(401, {"type": "error", "error": {"type": "authentication_error",
                                                         "message": "invalid x-api-key"},
                              "request_id": "req_standin"})

    def do_GET(self):
        if self.mode == "401":
            return self._refuse_key()
        if self.path.split("?")[0] == "/api/hello":
            return self._send_json(200, {"message": "hello"})
        return self._send_json(404, {"type": "error", "error": {"type": "not_found_error",
                                                                "message": "no such path"}})

    def do_HEAD(self):
        self.send_response(200 if self.mode != "401" else 401)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.mode == "401":
            return self._refuse_key()
        if self.path.split("?")[0] != "/v1/messages":
            return self._send_json(404, {"type": "error", "error": {"type": "not_found_error",
                                                                    "message": "no such path"}})
        if self.mode == "529":
            return self._send_json(529, {"type": "error", "error": {"type": "overloaded_error",
                                                                    "message": "Overloaded"},
                                         "request_id": "req_standin"})
        if self.mode == "403":
            return self._send_json(403, {"type": "error", "error": {"type": "permission_error",
                                                                    "message": "Your API key does not have "
                                                                               "permission to use the model."},
                                         "request_id": "req_standin"})
        if self.mode == "toolong":
            return self._send_json(400, {"type": "error", "error": {"type": "invalid_request_error",
                                                                    "message": "prompt is too long: 250000 "
                                                                               "tokens > 200000 maximum"},
                                         "request_id": "req_standin"})
        if self.mode == "hang":
            time.sleep(3600)
            return None
        try:
            request = json.loads(raw or b"{}")
        except ValueError:
            return self._send_json(400, {"type": "error", "error": {"type": "invalid_request_error",
                                                                    "message": "body is not JSON"}})
        usage = BIG_USAGE if self.mode == "big" else SMALL_USAGE
        blocks, stop = _content(self.mode)
        message = {"id": "msg_standin_%06d" % next(_ids), "type": "message", "role": "assistant",
                   "model": request.get("model", "claude-standin"), "stop_reason": stop}
        if not request.get("stream"):
            return self._send_json(200, dict(message, content=blocks, stop_sequence=None, usage=usage))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()
        for name, data in _events(message, blocks, usage):
            self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
            self.wfile.flush()
        self.close_connection = True


def serve(mode, log_file=None):
    """Starts a server in a thread; returns it (its port is server.server_address[1])."""
    if mode not in MODES:
        raise ValueError("unknown mode %r" % mode)
    handler = type("ModeHandler", (Handler,), {"mode": mode, "log_file": log_file})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=MODES, default="text")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    server = serve(args.mode, args.log)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write("%d\n" % server.server_address[1])
    os.rename(tmp, args.port_file)
    threading.Event().wait()


if __name__ == "__main__":
    main()
