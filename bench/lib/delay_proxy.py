"""A TCP proxy on 127.0.0.1 that makes loopback look like a link with a given round trip.

    python3 bench/lib/delay_proxy.py LISTEN_PORT UPSTREAM_PORT ROUND_TRIP_MS

Every chunk of bytes is forwarded half a round trip after it arrived, in each direction, in
order. The TCP connect, which the kernel completes on loopback at once and no user-space proxy
can delay, is counted instead by holding the client's bytes until a whole round trip after the
accept: on a real link the client could only send once its connect had returned, a round trip
after it began. So a client that connects and sends at once sees its first answer two round
trips after it began, as it would on the link.

Prints "ready" on standard output once it listens.
"""
import asyncio
import sys
import time


async def pump(reader, writer, delay_s, not_before):
    """Copies reader to writer, each chunk sent `delay_s` after it arrived (and not before
    `not_before`, a loop time), keeping the order."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def sender():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        writer.close()

    task = asyncio.create_task(sender())
    try:
        while True:
            data = await reader.read(65536)
            arrived = max(loop.time(), not_before)
            if not data:
                await queue.put((arrived + delay_s, None))
                break
            await queue.put((arrived + delay_s, data))
    except ConnectionError:
        await queue.put((0, None))
    try:
        await task
    except ConnectionError:
        pass


async def main():
    listen_port, upstream_port, rtt_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    half = rtt_ms / 2000.0

    async def handle(client_reader, client_writer):
        loop = asyncio.get_running_loop()
        accepted = loop.time()
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            client_writer.close()
            return
        for w in (client_writer, up_writer):
            sock = w.get_extra_info("socket")
            if sock is not None:
                import socket
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(
            pump(client_reader, up_writer, half, accepted + 2 * half),
            pump(up_reader, client_writer, half, 0.0),
            return_exceptions=True)

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
