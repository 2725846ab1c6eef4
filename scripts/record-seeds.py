#!/usr/bin/env python3
"""Seed inputs for the fuzz targets from the simulator's record of real traffic (central-sim -r,
for example build/demo/sim.record after scripts/run-demo.sh): every message both ways with its
bytes after the "|".

    scripts/record-seeds.py build/demo/sim.record fuzz/corpus

Writes sim-<name>-<hash> files, one per distinct input:
  fuzz_blk_com_port   the hardware events and ownership reports the server sent;
  fuzz_tpkt,          the server's whole stream in TPKT frames (split once, and in reads of
  fuzz_tpkt_chunks    several sizes);
  fuzz_sys_calls      the system calls the scenario made for the hardware commands the service
                      sent (answer, play, switch off, release) and for the digits it was sent;
  fuzz_server_list    the server address the service was given.
"""
import hashlib
import os
import re
import struct
import sys

SYS_CHANNEL_ON = 0x20030002
SYS_PLAY_PHRASE = 0x20030004
SYS_CHANNEL_OFF = 0x20030005
SYS_RELEASE_CHANNEL = 0x20030001
SYS_GET_DIGIT = 0x20030014
CHANNEL_RECORD = 77
GET_DIGIT_RECORD = 17


def messages(path):
    """(direction, description, payload) of every message line."""
    line_re = re.compile(r"^\s*[\d.]+ (->|<-) (.*?) \| ([0-9A-Fa-f ]+)$")
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = line_re.match(line.rstrip("\n"))
            if m:
                yield m.group(1), m.group(2), bytes.fromhex(m.group(3))


def name_of(description):
    word = re.sub(r"[^a-z0-9]+", "-", description.split(" node=")[0].lower()).strip("-")
    return word or "message"


def channel_record(node, arg=0, voice=()):
    ids = (list(voice)[:31] + [0xFFFF] + [0] * 32)[:32]
    return struct.pack("<Iii32HB", CHANNEL_RECORD, node, arg, *ids, 0)


def sys_call(code, record):
    """One call of the system call target: the session holding the record's node, a raw code."""
    return bytes([0, 0xFF]) + struct.pack("<IH", code, len(record)) + record


def scenario_calls(direction, payload):
    """The system call behind a hardware command the service sent, or a digit it was sent."""
    node = struct.unpack_from("<i", payload, 2)[0] if len(payload) >= 6 else -1
    if direction == "<-" and payload[:1] == b"\x08" and len(payload) >= 6:
        command = payload[1]
        if command == 0x01:  # cmSeizure: the call answered
            return "channel-on", sys_call(SYS_CHANNEL_ON, channel_record(node))
        if command == 0x16 and len(payload) >= 7:  # cmConnectVoice: count, then the phrases
            count = payload[6]
            phrases = struct.unpack_from("<%dH" % count, payload, 7) if len(payload) >= 7 + 2 * count else ()
            return "play-phrase", sys_call(SYS_PLAY_PHRASE, channel_record(node, voice=phrases))
        if command == 0x03:  # cmDisconnect
            return "channel-off", sys_call(SYS_CHANNEL_OFF, channel_record(node))
    if direction == "<-" and payload[:1] == b"\x07" and len(payload) >= 6 and payload[5] == 0:
        node = struct.unpack_from("<i", payload, 1)[0]  # the node freed
        return "release-channel", sys_call(SYS_RELEASE_CHANNEL, channel_record(node))
    if direction == "->" and payload[:2] == b"\x6D\x01" and len(payload) >= 6:  # msNumber: the digit read
        record = struct.pack("<iiiiB", GET_DIGIT_RECORD, node, 0, 1, 1)
        return "get-digit", sys_call(SYS_GET_DIGIT, record)
    return None


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    record, corpus = sys.argv[1], sys.argv[2]
    seeds = {}

    def add(target, name, data):
        digest = hashlib.sha1(data).hexdigest()[:8]
        seeds[(target, "sim-%s-%s" % (name, digest))] = data

    stream = b""
    calls = b""
    for direction, description, payload in messages(record):
        if direction == "->":
            stream += b"\x03\x00" + struct.pack(">H", len(payload) + 4) + payload
            if payload[:1] in (b"\x6D", b"\x6B", b"\x6F"):
                add("fuzz_blk_com_port", name_of(description), payload)
        call = scenario_calls(direction, payload)
        if call:
            add("fuzz_sys_calls", *call)
            calls += call[1]
    if stream:
        add("fuzz_tpkt", "server-stream", bytes([len(stream) // 2 % 256]) + stream)
        add("fuzz_tpkt_chunks", "server-stream", bytes([3, 4, 16, 63, 255]) + stream)
    if calls:
        add("fuzz_sys_calls", "whole-run", calls)
    with open(record, encoding="utf-8", errors="replace") as f:
        for address in re.findall(r"listening on (\S+)", f.read()):
            add("fuzz_server_list", "address", address.encode())
            add("fuzz_server_list", "address-list", ("*, \"%s\"" % address).encode())

    for (target, name), data in sorted(seeds.items()):
        folder = os.path.join(corpus, target)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("%d seeds" % len(seeds))


if __name__ == "__main__":
    main()
