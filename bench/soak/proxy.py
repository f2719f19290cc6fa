"""The TCP proxy in front of the MongoDB test server: SIGUSR1 takes MongoDB away (the
listener closed, every connection cut), SIGUSR2 brings it back."""

import asyncio
import signal

from soak.rawhttp import HOST


def cmd_proxy(listen, target):
    listen, target = int(listen), int(target)

    async def main():
        conns = set()
        server = None

        async def pipe(reader, writer):
            try:
                while data := await reader.read(65536):
                    writer.write(data)
                    await writer.drain()
            except (OSError, asyncio.CancelledError):
                pass
            finally:
                writer.close()

        async def handle(cr, cw):
            try:
                sr, sw = await asyncio.open_connection(HOST, target)
            except OSError:
                cw.close()
                return
            pair = (cw, sw)
            conns.add(pair)
            await asyncio.gather(pipe(cr, sw), pipe(sr, cw))
            conns.discard(pair)

        async def start():
            nonlocal server
            server = await asyncio.start_server(handle, HOST, listen, reuse_address=True)

        def cut():
            server.close()
            for cw, sw in list(conns):
                for w in (cw, sw):
                    w.transport.abort()
            conns.clear()

        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGUSR1, cut)
        loop.add_signal_handler(signal.SIGUSR2, lambda: asyncio.ensure_future(start()))
        done = asyncio.Event()
        loop.add_signal_handler(signal.SIGTERM, done.set)
        await start()
        print("READY", flush=True)
        await done.wait()

    asyncio.run(main())
    return 0
