"""An MLLP listener built on python3-hl7's asyncio server.

Usage: hl7_server.py PORT_FILE LOG_FILE ACK_CODE [CERT KEY [CLIENT_CA]]

Listens on a loopback port picked by the system, writes the port to
PORT_FILE, answers every message with the library's own ACK carrying
ACK_CODE, and appends each received message, as the library parsed and
rejoined it, to LOG_FILE (one repr() per line). With CERT and KEY it speaks
TLS only (Python's ssl module), appends the server name each client sent
(SNI, None for none) to LOG_FILE.sni, and with CLIENT_CA requires a client
certificate from that CA. Runs until it is killed.
"""

import asyncio
import os
import ssl
import sys

from hl7.mllp import start_hl7_server


def tls_context(log_file, cert, key, client_ca=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca:
        ctx.load_verify_locations(client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED

    def note_sni(sock, name, context):
        with open(log_file + ".sni", "a", encoding="utf-8") as log:
            log.write(repr(name) + "\n")

    ctx.sni_callback = note_sni
    return ctx


async def main(port_file, log_file, code, *tls):
    async def serve(reader, writer):
        try:
            while not writer.is_closing():
                msg = await reader.readmessage()
                with open(log_file, "a", encoding="utf-8") as log:
                    log.write(repr(str(msg)) + "\n")
                writer.writemessage(msg.create_ack(code))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass  # the sender closed the connection, or its handshake failed
        finally:
            writer.close()

    ctx = tls_context(log_file, *tls) if tls else None
    server = await start_hl7_server(serve, host="127.0.0.1", port=0, ssl=ctx)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w", encoding="ascii") as f:
        f.write(str(port))
    # Renamed into place so that a reader never sees a half-written port.
    os.rename(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:]))
