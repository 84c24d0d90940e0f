#!/usr/bin/python3
"""An SMTP server for the tests (aiosmtpd), on 127.0.0.1 and a free port.

  smtpserver.py --out DIR [--user U --password P]

Each message received is stored as DIR/NNNN.eml, byte for byte as it came after
DATA, with its envelope in DIR/NNNN.env (the sender on the first line, one
recipient a line after it). The envelope is written first and both files appear
under their final names only when complete, so a test may read a message as soon
as its .eml file exists. With --user, AUTH (PLAIN or LOGIN, no TLS on loopback) is
offered and required, and only that user and password are accepted.

Prints "PORT <n>" on stdout once it accepts connections, then serves until killed.
"""

import argparse
import asyncio
import os

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Store:
    def __init__(self, out):
        self.out = out
        self.count = 0

    def _write(self, path, data):
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.rename(path + ".part", path)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.out, "%04d" % self.count)
        envelope_text = "\n".join([envelope.mail_from] + list(envelope.rcpt_tos)) + "\n"
        self._write(base + ".env", envelope_text.encode("utf-8", "surrogateescape"))
        self._write(base + ".eml", envelope.original_content or envelope.content)
        return "250 Message accepted"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    args = parser.parse_args()

    store = Store(args.out)
    options = {"decode_data": False, "enable_SMTPUTF8": True}
    if args.user:
        expected = (args.user.encode(), args.password.encode())

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = isinstance(auth_data, LoginPassword) and \
                (auth_data.login, auth_data.password) == expected
            return AuthResult(success=ok, handled=False)

        options.update(authenticator=authenticator, auth_required=True,
                       auth_require_tls=False)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(lambda: SMTP(store, **options), "127.0.0.1", 0)
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Event().wait()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
