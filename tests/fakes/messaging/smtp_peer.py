#!/usr/bin/python3
"""An SMTP peer for the e-mail adapter's tests, on Debian's aiosmtpd: STARTTLS and AUTH required
(unless --no-starttls), a certificate of a test CA made here with openssl, and every accepted
message written as JSON (its decoded headers and body) into --out.

Usage: smtp_peer.py --dir DIR [--no-starttls]   prints SMTP_PORT=<port>; DIR/ca.pem is the CA.
Login: zarel@halvo.example / s3cret. Recipients at y.example are refused with 550.
"""
import argparse
import asyncio
import email
import hashlib
import email.policy
import json
import os
import ssl
import subprocess

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USERS = {"zarel@halvo.example": "s3cret"}


def make_certificates(d):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Halvo Test SMTP CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "san.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.cnf")


class Handler:
    def __init__(self, out, log):
        self.out = out
        self.log = log
        self.count = 0

    def note(self, what):
        with open(self.log, "a") as f:
            f.write(what + "\n")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().endswith("@y.example"):
            return "550 5.1.1 <%s>: Recipient address rejected: mailbox unavailable" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        self.count += 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "from": str(msg["from"]),
            "to": str(msg["to"]),
            "subject": str(msg["subject"]),
            "raw_subject": msg.get("subject").__str__() if msg.get("subject") else "",
            "date": msg["date"] is not None,
            "message_id": str(msg["message-id"] or ""),
            "content_type": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "tls": session.ssl is not None,
        }
        if msg.is_multipart():
            text = msg.get_body(preferencelist=("plain",))
            record["body"] = text.get_content().replace("\r\n", "\n") if text else ""
            record["attachments"] = [
                {"filename": part.get_filename(), "content_type": part.get_content_type(),
                 "size": len(part.get_payload(decode=True)),
                 "sha256": hashlib.sha256(part.get_payload(decode=True)).hexdigest()}
                for part in msg.iter_attachments()]
        else:
            record["body"] = msg.get_content().replace("\r\n", "\n")
        with open(os.path.join(self.out, "%03d.json" % self.count), "w") as f:
            json.dump(record, f)
        return "250 Message accepted"


def authenticator(log):
    def check(server, session, envelope, mechanism, auth_data):
        with open(log, "a") as f:
            f.write("AUTH %s\n" % mechanism)
        if isinstance(auth_data, LoginPassword):
            user = auth_data.login.decode()
            if USERS.get(user) == auth_data.password.decode():
                return AuthResult(success=True)
        return AuthResult(success=False, handled=False)
    return check


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--no-starttls", action="store_true")
    a = p.parse_args()
    out = os.path.join(a.dir, "messages")
    os.makedirs(out, exist_ok=True)
    log = os.path.join(a.dir, "commands.log")
    make_certificates(a.dir)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(a.dir, "server.pem"), os.path.join(a.dir, "server.key"))
    handler = Handler(out, log)

    def factory():
        if a.no_starttls:
            return SMTP(handler, hostname="localhost", auth_required=False, auth_require_tls=False,
                        authenticator=authenticator(log))
        return SMTP(handler, hostname="localhost", tls_context=ctx, require_starttls=True,
                    auth_required=True, auth_require_tls=True, authenticator=authenticator(log))

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    print("SMTP_PORT=%d" % port, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
