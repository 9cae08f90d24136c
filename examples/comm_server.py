#!/usr/bin/python3
"""The robot's communication server: waits for an application's message,
answers it with a message of its own, then asks the application to run its
"add" command and checks the result. Exits with status 1 as soon as a step fails.

    scripts/isolated-net.sh env PYTHONPATH=build/python /usr/bin/python3 \
        examples/comm_server.py --domain 0 &
    ... examples/comm_app.py --domain 0

Needs a robot bridge in the domain (scripts/demo.sh starts the simulator).
"""
import time

import tovi
from example_steps import argument_parser, fail, run


def parse_args():
    parser = argument_parser(__doc__)
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds to wait for an application's message")
    return parser.parse_args()


def first_message(comm, timeout):
    """The first (app id, message) that an application sends."""
    received = []
    comm.server_create_incoming_msg_listener(lambda app_id, data: received.append((app_id, data)))
    deadline = time.monotonic() + timeout
    while not received:
        if time.monotonic() > deadline:
            raise TimeoutError("no application wrote within %g s" % timeout)
        comm._check_listeners()
        time.sleep(0.01)
    return received[0]


def request(comm, app_id, command, data, tries=3):
    # A command sent while the relay and a newly started application are still
    # finding each other can go unanswered: ask again, as a server would.
    for attempt in range(tries):
        try:
            return comm.server_command_request(app_id, command, data)
        except tovi.ToviCommunicationException as e:
            if str(e) != "Not response received" or attempt == tries - 1:
                raise


def main():
    args = parse_args()
    try:
        handle = tovi._register_comm_server_mode(domain_id=args.domain)
        comm = handle._enable_controller("communication")
    except Exception as e:
        fail("start the communication server in domain %d" % args.domain, e)
    print("server: waiting for an application", flush=True)
    try:
        app_id, data = first_message(comm, args.timeout)
        print("server: %s says %s" % (app_id, data), flush=True)
        comm.server_send_msg(app_id, {"welcome": app_id})
        print("server: welcomed %s" % app_id, flush=True)
        result = request(comm, app_id, "add", {"a": 2, "b": 3})
        if result != 5:
            raise ValueError("add(2, 3) gave %r" % (result,))
        print("server: %s computed add(2, 3) = %s" % (app_id, result), flush=True)
    except Exception as e:
        fail("exchange with an application", e)
    print("server: exchange done", flush=True)


if __name__ == "__main__":
    run(main)
