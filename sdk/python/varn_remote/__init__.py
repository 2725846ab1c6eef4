"""Application servers for the service's Remote.so scenario: one connection per call, one JSON
object per line (protocol version 1, see sdk/remote-protocol.md).

    import asyncio, varn_remote

    async def scenario(call):
        await call.answer()
        digits = await call.collect(prompt=[2], max_digits=4, timeout_ms=3000, terminators="#")
        await call.play([3])
        await call.hangup()

    asyncio.run(varn_remote.serve(scenario, "127.0.0.1", 4573))
"""

import asyncio
import json

__all__ = ["serve", "Call", "Digits", "RemoteError", "CommandError", "CallEnded", "ProtocolError", "PROTOCOL_VERSION"]

PROTOCOL_VERSION = 1
# The service closes the connection on a longer line; events are far shorter.
MAX_LINE = 65536


class RemoteError(Exception):
    """Base of every error of this package."""


class CommandError(RemoteError):
    """The service answered a command with an error: `name` and `number` as in its reply."""

    def __init__(self, command, name, number, reply):
        super().__init__("%s failed: %s (%d)" % (command, name, number))
        self.command, self.name, self.number, self.reply = command, name, number, reply


class CallEnded(RemoteError):
    """The session is over (caller hung up, the call was handed over, the connection closed)."""

    def __init__(self, reason):
        super().__init__("call ended: %s" % reason)
        self.reason = reason


class ProtocolError(RemoteError):
    """The service sent something this package does not understand (wrong version, not JSON)."""


class Digits(str):
    """The keys a collect gathered, as written on them; `reason` says why it ended:
    "max_digits", "terminator" or "timeout"."""

    def __new__(cls, digits, reason):
        self = super().__new__(cls, digits)
        self.reason = reason
        return self


class Call:
    """One session: its first line's fields, the commands as coroutines, the events as an async
    iterator (`async for event in call.events()`)."""

    def __init__(self, reader, writer, first):
        self._reader, self._writer = reader, writer
        self.session = first.get("session")
        self.node = first.get("node")
        self.scenario = first.get("scenario")
        self.parameters = first.get("parameters", {})
        self.variables = first.get("variables", {})
        self.caller = first.get("caller", "")
        self.called = first.get("called", "")
        self.ended = None  # the end reason once the session is over
        self._next_id = 0
        self._pending = {}
        self._events = asyncio.Queue()
        self._pump = asyncio.ensure_future(self._read())

    def parameter(self, name, default=None):
        """A parameter of the scenario's settings section, the name matched without case."""
        for key, value in self.parameters.items():
            if key.lower() == name.lower():
                return value
        return default

    async def _read(self):
        reason = "connection closed"
        try:
            while True:
                line = await self._reader.readline()
                if not line:
                    break
                message = json.loads(line)
                if "id" in message and "event" not in message:
                    future = self._pending.pop(message["id"], None)
                    if future is not None and not future.done():
                        future.set_result(message)
                    continue
                if message.get("event") == "end":
                    reason = message.get("reason", "ended")
                    await self._events.put(message)
                    break
                await self._events.put(message)
        except (ConnectionError, ValueError, asyncio.IncompleteReadError) as error:
            reason = "connection lost: %s" % error
        finally:
            self.ended = reason
            for future in self._pending.values():
                if not future.done():
                    future.set_exception(CallEnded(reason))
            self._pending.clear()
            await self._events.put(None)

    async def command(self, cmd, **fields):
        """Sends one command and returns its reply (a dict); CommandError when result is not 0 or 2."""
        if self.ended is not None:
            raise CallEnded(self.ended)
        self._next_id += 1
        ident = self._next_id
        future = asyncio.get_running_loop().create_future()
        self._pending[ident] = future
        message = dict(fields, id=ident, cmd=cmd)
        self._writer.write((json.dumps(message, separators=(",", ":")) + "\n").encode())
        await self._writer.drain()
        reply = await future
        error = reply.get("error") or {}
        if error.get("name") == "HANGUP":
            raise CallEnded("offline")
        if reply.get("result") not in (0, 2):
            raise CommandError(cmd, error.get("name", "ERROR"), error.get("number", -1), reply)
        return reply

    async def events(self):
        """Every event of the session after the first line, until its end."""
        while True:
            event = await self._events.get()
            if event is None:
                return
            yield event

    async def answer(self):
        """Answers the line; returns once it is held and ready for phrases."""
        await self.command("answer")

    async def play(self, phrases, wait=True):
        """Plays phrase identifiers; with wait, returns when the phrase has ended."""
        await self.command("play", phrases=list(phrases), wait=wait)

    async def collect(self, prompt=(), max_digits=1, timeout_ms=5000, digit_timeout_ms=None, terminators="",
                      clear=False):
        """Plays the prompt (whole; keys pressed meanwhile count) and gathers up to max_digits keys.
        timeout_ms bounds the wait for the first key after the prompt, digit_timeout_ms (default the
        same) the wait between keys; a terminator key ends it and is not included. clear drops keys
        pressed before the command. Returns Digits (a str) with its reason."""
        fields = dict(prompt=list(prompt), max_digits=max_digits, first_digit_timeout_ms=timeout_ms,
                      terminators=terminators, clear=clear)
        if digit_timeout_ms is not None:
            fields["digit_timeout_ms"] = digit_timeout_ms
        reply = await self.command("collect", **fields)
        return Digits(reply.get("digits", ""), reply.get("reason", ""))

    async def hangup(self):
        """Switches the line off, frees it and ends the session."""
        if self.ended is not None:
            return
        try:
            await self.command("hangup")
        except CallEnded:
            pass

    async def dial(self, number, **fields):
        return await self.command("dial", number=number, **fields)

    async def transfer(self, scenario, service=-1, text=""):
        return await self.command("transfer", scenario=scenario, service=service, text=text)

    async def timer(self, interval_ms, periodic=False):
        return (await self.command("timer", interval_ms=interval_ms, periodic=periodic))["timer"]

    async def syscall(self, code, record=b""):
        """Any system call with its record; returns (result, error number, record after the call)."""
        reply = await self.command("syscall", code=code, hex=bytes(record).hex())
        return reply["result"], reply["error"]["number"], bytes.fromhex(reply.get("hex", ""))

    async def log(self, text):
        await self.command("log", text=text)

    async def close(self):
        self._writer.close()
        try:
            await self._writer.wait_closed()
        except ConnectionError:
            pass


async def _serve_one(scenario, reader, writer):
    call = None
    try:
        first = json.loads(await reader.readline())
        if first.get("event") != "session" or first.get("version") != PROTOCOL_VERSION:
            raise ProtocolError("not a version %d session: %r" % (PROTOCOL_VERSION, first))
        call = Call(reader, writer, first)
        await scenario(call)
    except RemoteError:
        pass
    except (ValueError, ConnectionError):
        pass
    finally:
        if call is not None:
            await call.close()
            call._pump.cancel()
        else:
            writer.close()


async def start_server(scenario, host="127.0.0.1", port=4573, path=None):
    """Starts listening (TCP, or a Unix socket at path) and returns the asyncio server; every
    connection runs `await scenario(call)`."""
    handler = lambda r, w: _serve_one(scenario, r, w)
    if path:
        return await asyncio.start_unix_server(handler, path=path, limit=MAX_LINE + 1)
    return await asyncio.start_server(handler, host, port, limit=MAX_LINE + 1, backlog=4096)


async def serve(scenario, host="127.0.0.1", port=4573, path=None, ready=None):
    """Serves until cancelled. ready(server) is called once listening."""
    server = await start_server(scenario, host, port, path)
    if ready:
        ready(server)
    async with server:
        await server.serve_forever()
