"""The other side of a communication test, in a process of its own: an
application or the communication server, driven by one JSON line per command
on standard input and answering with one JSON line on standard output.

    python3 comm_peer.py app APP_ID DOMAIN | python3 comm_peer.py server DOMAIN

A thread polls the controller's listeners every millisecond unless paused;
what the listeners receive and what the polls raise is kept for `state`.
"""
import json
import sys
import threading
import time

from app_support import register_app, register_comm_server


class Peer:
    def __init__(self, argv):
        self.mode = argv[0]
        if self.mode == "app":
            # On a loaded machine discovery now and then outlasts the one second
            # a registration has: the peer tries again, as a framework would.
            self.handle = register_app(argv[1], int(argv[2]), attempts=3)
        else:
            self.handle = register_comm_server(int(argv[1]), attempts=3)
        self.comm = self.handle._enable_controller("communication")
        self.lock = threading.Lock()
        self.received = []
        self.errors = []
        self.polling = True
        self.stop = False
        if self.mode == "app":
            self.comm.create_incoming_msg_listener(lambda data: self.keep(data))
            # Shows a server that its commands reach this application.
            self.comm.register_command("ping", lambda data: "pong")
        else:
            self.comm.server_create_incoming_msg_listener(lambda app, data: self.keep([app, data]))
        self.poller = threading.Thread(target=self.poll, daemon=True)
        self.poller.start()

    def keep(self, item):
        with self.lock:
            self.received.append(item)

    def poll(self):
        while not self.stop:
            if self.polling:
                try:
                    self.comm._check_listeners()
                except Exception as e:  # kept for the test to look at
                    with self.lock:
                        self.errors.append([type(e).__name__, str(e)])
            time.sleep(0.001)

    # Commands: each returns what goes back to the test.

    def do_command(self, name, kind):
        results = {"echo": lambda data: data, "none": lambda data: None,
                   "number": lambda data: 42.5, "text": lambda data: "done",
                   "list": lambda data: [1, "two", None, [3]], "raise": self.raising,
                   "unencodable": lambda data: {1, 2}, "long": lambda data: "x" * 10000}
        self.comm.register_command(name, results[kind])

    @staticmethod
    def raising(data):
        raise ValueError("command failed: %s" % data)

    def do_pause(self, on):
        self.polling = not on

    def do_send(self, data, app_id=None, count=1):
        for i in range(count):
            item = dict(data, i=i) if count > 1 else data
            if app_id is None:
                self.comm.send_msg(item)
            else:
                self.comm.server_send_msg(app_id, item)

    def do_request(self, app_id, command, data):
        return self.comm.server_command_request(app_id, command, data)

    def do_state(self):
        with self.lock:
            return {"received": list(self.received), "errors": list(self.errors)}

    def serve(self):
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            request = json.loads(line)
            op = request.pop("op")
            if op == "quit":
                break
            try:
                answer = {"result": getattr(self, "do_" + op)(**request)}
            except Exception as e:
                answer = {"error": [type(e).__name__, str(e)]}
            print(json.dumps(answer), flush=True)
        self.stop = True
        self.poller.join()


if __name__ == "__main__":
    Peer(sys.argv[1:]).serve()
