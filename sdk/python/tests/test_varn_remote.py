"""The package against a service side played by the test over loopback: replies reach their
commands, errors are typed, events come in order and end with the session."""

import asyncio
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import varn_remote  # noqa: E402


class FakeService:
    """Connects to the application like Remote.so and answers each command from a table."""

    def __init__(self, port, answers, first=None):
        self.port, self.answers, self.commands = port, answers, []
        self.first = first or {"event": "session", "version": 1, "session": 7, "node": 3, "scenario": "Remote",
                               "parameters": {"GreetingPhrase": "1"}, "variables": {"InCall.AON": "123"},
                               "caller": "123", "called": "100"}

    async def run(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        writer.write((json.dumps(self.first) + "\n").encode())
        while True:
            line = await reader.readline()
            if not line:
                break
            command = json.loads(line)
            self.commands.append(command)
            for out in self.answers.get(command["cmd"], [{"result": 0, "error": {"name": "OK", "number": 0}}]):
                message = dict(out)
                if "event" not in message:
                    message["id"] = command["id"]
                writer.write((json.dumps(message) + "\n").encode())
            await writer.drain()
        writer.close()


async def exchange(scenario, answers, first=None):
    done = asyncio.get_running_loop().create_future()

    async def wrapped(call):
        try:
            done.set_result(await scenario(call))
        except Exception as error:  # handed to the test
            done.set_result(error)

    server = await varn_remote.start_server(wrapped, "127.0.0.1", 0)
    service = FakeService(server.sockets[0].getsockname()[1], answers, first)
    runner = asyncio.ensure_future(service.run())
    result = await asyncio.wait_for(done, 10)
    await asyncio.wait_for(runner, 10)
    server.close()
    return result, service.commands


OK = {"result": 0, "error": {"name": "OK", "number": 0}}


class PackageTest(unittest.TestCase):
    def test_commands_replies_and_errors(self):
        cases = [
            ("collect gives digits with the reason",
             lambda call: call.collect(prompt=[2], max_digits=4, timeout_ms=3000, terminators="#"),
             {"collect": [dict(OK, digits="12", reason="terminator")]},
             lambda r: (r, r.reason) == ("12", "terminator")),
            ("a refused command raises CommandError",
             lambda call: call.play([5]),
             {"play": [{"result": 1, "error": {"name": "NODE", "number": 67108880}}]},
             lambda r: isinstance(r, varn_remote.CommandError) and (r.name, r.number) == ("NODE", 67108880)),
            ("a session that ends fails the waiting command with CallEnded",
             lambda call: call.answer(),
             {"answer": [{"event": "end", "reason": "offline"}]},
             lambda r: isinstance(r, varn_remote.CallEnded) and r.reason == "offline"),
            ("a command cut short by the caller's hang-up raises CallEnded",
             lambda call: call.collect(prompt=[1]),
             {"collect": [{"result": 1, "error": {"name": "HANGUP", "number": 2130706437}}]},
             lambda r: isinstance(r, varn_remote.CallEnded) and r.reason == "offline"),
            ("syscall returns the record after the call",
             lambda call: call.syscall(0x20010004, b"\x14\x00\x00\x00"),
             {"syscall": [dict(OK, hex="14000000ff")]},
             lambda r: r == (0, 0, b"\x14\x00\x00\x00\xff")),
        ]
        for name, act, answers, check in cases:
            with self.subTest(name):
                async def scenario(call, act=act):
                    try:
                        return await act(call)
                    finally:
                        await call.close()
                result, commands = asyncio.run(exchange(scenario, answers))
                self.assertTrue(check(result), repr(result))
                self.assertEqual(commands[0]["id"], 1)

    def test_session_fields_and_events_in_order(self):
        async def scenario(call):
            seen = [call.session, call.node, call.parameter("greetingphrase"), call.caller]
            await call.command("log", text="go")
            async for event in call.events():
                seen.append(event["event"])
            return seen

        answers = {"log": [OK, {"event": "dtmf", "key": "#"}, {"event": "offline"}, {"event": "end", "reason": "offline"}]}
        result, _ = asyncio.run(exchange(scenario, answers))
        self.assertEqual(result, [7, 3, "1", "123", "dtmf", "offline", "end"])

    def test_another_version_is_refused(self):
        async def scenario(call):
            return "ran"

        first = {"event": "session", "version": 2}

        async def run():
            server = await varn_remote.start_server(scenario, "127.0.0.1", 0)
            reader, writer = await asyncio.open_connection("127.0.0.1", server.sockets[0].getsockname()[1])
            writer.write((json.dumps(first) + "\n").encode())
            closed = await asyncio.wait_for(reader.read(), 10)
            server.close()
            return closed

        self.assertEqual(asyncio.run(run()), b"")


if __name__ == "__main__":
    unittest.main()
