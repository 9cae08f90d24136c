#!/usr/bin/python3
"""An application that talks to the robot's communication server: says hello,
waits for the server's answer and runs the "add" command the server asks for.
Exits with status 1 as soon as a step fails.

    scripts/isolated-net.sh env PYTHONPATH=build/python /usr/bin/python3 \
        examples/comm_app.py --domain 0

Needs a robot bridge and a communication server (examples/comm_server.py).
"""
import time

import tovi
from example_steps import argument_parser, fail, run


def parse_args():
    parser = argument_parser(__doc__, "comm_demo_app")
    parser.add_argument("--timeout", type=float, default=20.0,
                        help="seconds to wait for the server")
    return parser.parse_args()


def main():
    args = parse_args()
    try:
        app = tovi._register_app(args.app_id, domain_id=args.domain)
        comm = app._enable_controller("communication")
    except Exception as e:
        fail("register '%s' in domain %d" % (args.app_id, args.domain), e)

    welcomed, added = [], []

    def add(data):
        added.append(data)
        print("app: asked to add %s" % data, flush=True)
        return data["a"] + data["b"]

    try:
        comm.create_incoming_msg_listener(welcomed.append)
        comm.register_command("add", add)
        deadline = time.monotonic() + args.timeout
        next_hello = 0.0
        while not (welcomed and added):
            now = time.monotonic()
            if now > deadline:
                raise TimeoutError("the server did not answer within %g s" % args.timeout)
            # Said again until the server answers: it may not be listening yet.
            if not welcomed and now >= next_hello:
                comm.send_msg({"hello": "from %s" % args.app_id})
                next_hello = now + 0.5
            comm._check_listeners()
            time.sleep(0.01)
        print("app: the server says %s" % welcomed[0], flush=True)
        # Polls a moment more: the command's reply goes out on the poll that ran it.
        for _ in range(20):
            comm._check_listeners()
            time.sleep(0.01)
    except Exception as e:
        fail("exchange with the communication server", e)
    print("app: exchange done", flush=True)


if __name__ == "__main__":
    run(main)
