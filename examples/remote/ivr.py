#!/usr/bin/env python3
"""The sample IVR's Greeting as an application server of Remote.so: answer, play GreetingPhrase
(keys pressed during it count), wait DigitTimeout ms for a key, play Option<key>Phrase,
InvalidPhrase or TimeoutPhrase, hang up. The phrases come from the scenario's parameters.

    python3 examples/remote/ivr.py --listen 127.0.0.1:4573
"""

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sdk", "python"))
import varn_remote  # noqa: E402


def phrases(text):
    return [int(p) for p in text.replace(",", " ").split() if p]


async def scenario(call):
    greeting = phrases(call.parameter("GreetingPhrase", "1"))
    timeout_ms = int(call.parameter("DigitTimeout", "5000"))
    await call.answer()
    key = await call.collect(prompt=greeting, max_digits=1, timeout_ms=timeout_ms)
    if key:
        reply = call.parameter("Option%sPhrase" % key, "2" if key == "1" else None)
        reply = reply if reply is not None else call.parameter("InvalidPhrase", "3")
    else:
        reply = call.parameter("TimeoutPhrase", "4")
    if phrases(reply):
        await call.play(phrases(reply))
    await call.hangup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1:4573", help="HOST:PORT (port 0: any) or unix:PATH")
    args = parser.parse_args()

    def ready(server):
        sockets = server.sockets or []
        where = sockets[0].getsockname() if sockets else args.listen
        port = where[1] if isinstance(where, tuple) else where
        print("LISTENING %s" % port, flush=True)

    if args.listen.startswith("unix:"):
        run = varn_remote.serve(scenario, path=args.listen[5:], ready=ready)
    else:
        host, _, port = args.listen.rpartition(":")
        run = varn_remote.serve(scenario, host or "127.0.0.1", int(port), ready=ready)
    try:
        asyncio.run(run)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
