#!/usr/bin/python3
"""SMTP server for the transfer tests: stores every message's exact bytes and its envelope.

Usage: smtp_sink.py [--host HOST] [--cert CERT --key KEY [--implicit]]
                   [--login USER --password PASSWORD [--auth-needs-tls]
                    [--mechanisms PLAIN,LOGIN,CRAM-MD5]] PORT FOLDER [REJECTED_RECIPIENT ...]
With a certificate the server offers STARTTLS, or with --implicit speaks TLS from the start.
Without --login it offers no AUTH. With it, it offers AUTH with the given mechanisms and takes
no message before a login as USER with PASSWORD; with --auth-needs-tls it offers and accepts
AUTH only over TLS. FOLDER/auth.log gets "AUTH MECHANISM tls|plain" for every AUTH command,
offered or not, and "LOGIN USER accepted|refused tls|plain" for every login checked.
Each message becomes FOLDER/NNNN.json (envelope) and FOLDER/NNNN.eml (bytes after the
protocol's dot-unstuffing); the .eml file appears last, whole, by a rename. Recipients named
on the command line are refused with 550. Runs until SIGTERM or SIGINT.
"""
import argparse
import hashlib
import hmac
import json
import os
import signal
import ssl

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, SMTP, AuthResult, auth_mechanism

MECHANISMS = {"PLAIN", "LOGIN", "CRAM-MD5"}


def over_tls(server):
    return (server.session.ssl is not None
            or server.transport.get_extra_info("ssl_object") is not None)


class Sink:
    def __init__(self, folder, rejected, login, password):
        self.folder = folder
        self.rejected = set(rejected)
        self.login = login.encode() if login is not None else None
        self.password = (password or "").encode()
        self.count = 0

    def note(self, line, server):
        with open(os.path.join(self.folder, "auth.log"), "a") as out:
            out.write("%s %s\n" % (line, "tls" if over_tls(server) else "plain"))

    # Without a login the server offers no AUTH at all.
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.login is None:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    def authenticate(self, server, session, envelope, mechanism, data):
        ok = data.login == self.login and data.password == self.password
        self.note("LOGIN %s %s" % (data.login.decode("utf-8", "replace"),
                                   "accepted" if ok else "refused"), server)
        return AuthResult(success=ok, handled=False)

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        challenge = ("<%d.%d@sink.test>" % (os.getpid(), self.count)).encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        login, _, digest = answer.rpartition(b" ")
        expected = hmac.new(self.password, challenge, hashlib.md5).hexdigest().encode()
        ok = login == self.login and hmac.compare_digest(digest, expected)
        self.note("LOGIN %s %s" % (login.decode("utf-8", "replace"),
                                   "accepted" if ok else "refused"), server)
        return AuthResult(success=ok, handled=False)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.rejected:
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%04d" % self.count)
        envelope_text = json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                                    "helo": session.host_name, "tls": over_tls(server),
                                    "authenticated": bool(session.authenticated)})
        with open(base + ".json", "w") as out:
            out.write(envelope_text)
        with open(base + ".tmp", "wb") as out:
            out.write(envelope.original_content)
        os.rename(base + ".tmp", base + ".eml")
        return "250 OK"


class SinkSmtp(SMTP):
    # Every AUTH command is noted before anything checks it, offered or not.
    async def smtp_AUTH(self, arg):
        self.event_handler.note("AUTH " + (arg.split() or [""])[0].upper(), self)
        return await super().smtp_AUTH(arg)


class SinkController(Controller):
    def factory(self):
        return SinkSmtp(self.handler, **self.SMTP_kwargs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--implicit", action="store_true")
    parser.add_argument("--login")
    parser.add_argument("--password")
    parser.add_argument("--auth-needs-tls", action="store_true")
    parser.add_argument("--mechanisms", default="PLAIN,LOGIN")
    parser.add_argument("port", type=int)
    parser.add_argument("folder")
    parser.add_argument("rejected", nargs="*")
    args = parser.parse_args()
    tls = {}
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        tls = {"ssl_context": context} if args.implicit else {"tls_context": context}
    sink = Sink(args.folder, args.rejected, args.login, args.password)
    auth = {"auth_exclude_mechanism": sorted(MECHANISMS)}
    if args.login is not None:
        # Over implicit TLS the whole connection is encrypted, which aiosmtpd's own check,
        # made for STARTTLS, does not see.
        auth = {"auth_required": True,
                "auth_require_tls": args.auth_needs_tls and not args.implicit,
                "authenticator": sink.authenticate,
                "auth_exclude_mechanism": sorted(MECHANISMS - set(args.mechanisms.split(",")))}
    controller = SinkController(sink, hostname=args.host, port=args.port, **tls, **auth)
    controller.start()
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
