"""An MLLP listener built on python3-hl7's asyncio server.

Usage: hl7_server.py PORT_FILE LOG_FILE ACK_CODE

Listens on a loopback port picked by the system, writes the port to
PORT_FILE, answers every message with the library's own ACK carrying
ACK_CODE, and appends each received message, as the library parsed and
rejoined it, to LOG_FILE (one repr() per line). Runs until it is killed.
"""

import asyncio
import os
import sys

from hl7.mllp import start_hl7_server


async def main(port_file, log_file, code):
    async def serve(reader, writer):
        try:
            while not writer.is_closing():
                msg = await reader.readmessage()
                with open(log_file, "a", encoding="utf-8") as log:
                    log.write(repr(str(msg)) + "\n")
                writer.writemessage(msg.create_ack(code))
                await writer.drain()
        except asyncio.IncompleteReadError:
            pass  # the sender closed the connection
        finally:
            writer.close()

    server = await start_hl7_server(serve, host="127.0.0.1", port=0)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w", encoding="ascii") as f:
        f.write(str(port))
    # Renamed into place so that a reader never sees a half-written port.
    os.rename(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3]))
