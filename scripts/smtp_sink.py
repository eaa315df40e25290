#!/usr/bin/python3
"""SMTP server for the transfer tests: stores every message's exact bytes and its envelope.

Usage: smtp_sink.py [--host HOST] [--cert CERT --key KEY [--implicit]] PORT FOLDER
                   [REJECTED_RECIPIENT ...]
With a certificate the server offers STARTTLS, or with --implicit speaks TLS from the start.
Each message becomes FOLDER/NNNN.json (envelope) and FOLDER/NNNN.eml (bytes after the
protocol's dot-unstuffing); the .eml file appears last, whole, by a rename. Recipients named
on the command line are refused with 550. Runs until SIGTERM or SIGINT.
"""
import argparse
import json
import os
import signal
import ssl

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
        tls = (session.ssl is not None
               or server.transport.get_extra_info("ssl_object") is not None)
        envelope_text = json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                                    "helo": session.host_name, "tls": tls})
        with open(base + ".json", "w") as out:
            out.write(envelope_text)
        with open(base + ".tmp", "wb") as out:
            out.write(envelope.original_content)
        os.rename(base + ".tmp", base + ".eml")
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--implicit", action="store_true")
    parser.add_argument("port", type=int)
    parser.add_argument("folder")
    parser.add_argument("rejected", nargs="*")
    args = parser.parse_args()
    tls = {}
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        tls = {"ssl_context": context} if args.implicit else {"tls_context": context}
    controller = Controller(Sink(args.folder, args.rejected), hostname=args.host, port=args.port,
                            **tls)
    controller.start()
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
