#!/usr/bin/python3
"""SMTP server for the transfer tests: stores every message's exact bytes and its envelope.

Usage: smtp_sink.py PORT FOLDER [REJECTED_RECIPIENT ...]
Each message becomes FOLDER/NNNN.json (envelope) and FOLDER/NNNN.eml (bytes after the
protocol's dot-unstuffing); the .eml file appears last, whole, by a rename. Recipients named
on the command line are refused with 550. Runs until SIGTERM or SIGINT.
"""
import json
import os
import signal
import sys

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, folder, rejected):
        self.folder = folder
        self.rejected = set(rejected)
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.rejected:
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%04d" % self.count)
        envelope_text = json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                                    "helo": session.host_name})
        with open(base + ".json", "w") as out:
            out.write(envelope_text)
        with open(base + ".tmp", "wb") as out:
            out.write(envelope.original_content)
        os.rename(base + ".tmp", base + ".eml")
        return "250 OK"


def main():
    port = int(sys.argv[1])
    folder = sys.argv[2]
    controller = Controller(Sink(folder, sys.argv[3:]), hostname="127.0.0.1", port=port)
    controller.start()
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
