#!/usr/bin/env python3
"""An application server that misbehaves on purpose, for the library's fault tests:
  garbage    bad lines first (each must get an error reply), then a proper call: answer, phrase 7, hang up
  oversized  a line longer than the service takes
  silent     reads everything, answers nothing
  syscalls   raw system calls with lying records (a foreign buffer address, a length beyond the
             bytes, a waiting node request), waits for its timer's event, then a proper call
  quitter    answers, plays phrase 7, sends hangup and closes the connection without waiting
Prints LISTENING <port>, then one line per reply it got ("REPLY <json>") and DONE."""

import asyncio
import json
import sys

mode = sys.argv[1]


async def handle(reader, writer):
    await reader.readline()  # the session line

    async def reply():
        while True:
            line = await reader.readline()
            if not line:
                raise ConnectionError("closed")
            message = json.loads(line)
            if "event" not in message:
                print("REPLY " + json.dumps(message, separators=(",", ":")), flush=True)
                return message

    if mode == "garbage":
        for bad in (b"not json at all\n", b"[1,2]\n", b'{"id":5}\n', b'{"id":6,"cmd":"fly"}\n',
                    b'{"id":7,"cmd":"play","phrases":"x"}\n', b'{"id":8,"cmd":"play","phrases":[1,2\n'):
            writer.write(bad)
            await writer.drain()
            await reply()
        for cmd in ({"id": 10, "cmd": "answer"}, {"id": 11, "cmd": "play", "phrases": [7]}, {"id": 12, "cmd": "hangup"}):
            writer.write((json.dumps(cmd) + "\n").encode())
            await writer.drain()
            await reply()
        print("DONE", flush=True)
    elif mode == "syscalls":
        for cmd in ({"id": 1, "cmd": "syscall", "code": 0x20010004, "hex": "140000001d000000414141414141414104000000"},
                    {"id": 2, "cmd": "syscall", "code": 0x20020001, "hex": "ff0000000064000000ffffffff"},
                    {"id": 3, "cmd": "syscall", "code": 0x20030006, "hex": "b000000001000000" + "00" * 168},
                    {"id": 4, "cmd": "syscall", "code": 0x20010004, "hex": "1400"}):
            writer.write((json.dumps(cmd) + "\n").encode())
            await writer.drain()
            await reply()
        while True:
            message = json.loads(await reader.readline())
            if message.get("event") in ("timer", "node_request_answer"):
                print("EVENT " + json.dumps(message, separators=(",", ":")), flush=True)
            if message.get("event") == "timer":
                break
        for cmd in ({"id": 10, "cmd": "answer"}, {"id": 11, "cmd": "play", "phrases": [7]}, {"id": 12, "cmd": "hangup"}):
            writer.write((json.dumps(cmd) + "\n").encode())
            await writer.drain()
            await reply()
        print("DONE", flush=True)
    elif mode == "quitter":
        for cmd in ({"id": 1, "cmd": "answer"}, {"id": 2, "cmd": "play", "phrases": [7]}):
            writer.write((json.dumps(cmd) + "\n").encode())
            await writer.drain()
            await reply()
        writer.write(b'{"id":3,"cmd":"hangup"}\n')
        await writer.drain()
    elif mode == "oversized":
        writer.write(b'{"id":1,"cmd":"answer","pad":"' + b"x" * 70000)
        await writer.drain()
        await reader.read()
    else:
        await reader.read()
    writer.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print("LISTENING %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
