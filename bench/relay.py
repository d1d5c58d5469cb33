#!/usr/bin/env python3
"""A TCP relay that adds latency: every chunk is held RTT/2 in each
direction, and a new connection's first bytes wait one round trip more, as a
TCP handshake would make them. Bandwidth is not limited; the server's own
limits (nginx limit_rate) do that where a scenario needs it.

    relay.py LISTEN_PORT UPSTREAM_PORT RTT_MS

Listens on 127.0.0.1:LISTEN_PORT, relays to 127.0.0.1:UPSTREAM_PORT, prints
"ready" once listening and runs until killed.
"""
import asyncio
import sys


async def pump(reader, writer, delay, first_extra):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    # The handshake's round trip, counted from the moment the connection was
    # made, not from when the first bytes were written.
    last = loop.time() + first_extra

    async def deliver():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            if writer.can_write_eof():
                writer.write_eof()
        except OSError:
            pass

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            last = max(last, loop.time() + delay)
            queue.put_nowait((last, data))
    except OSError:
        pass
    queue.put_nowait((last, None))
    try:
        await sender
    except OSError:
        pass


async def serve(listen_port, upstream_port, rtt):
    half = rtt / 2.0

    async def handle(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            pump(client_reader, up_writer, half, rtt),
            pump(up_reader, client_writer, half, rtt),
            return_exceptions=True,
        )
        for w in (client_writer, up_writer):
            w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


def main():
    listen_port, upstream_port, rtt_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    asyncio.run(serve(listen_port, upstream_port, rtt_ms / 1000.0))


if __name__ == "__main__":
    main()
