#!/usr/bin/env python3
"""A normal client's latency against a server, idle and then while slow
clients hold connections open by sending their request header one byte a
second (reconnecting whenever the server cuts them).

  slow_clients.py PORT PATH [--slow N] [--addresses A] [--seconds S] [--samples K]

The slow clients come from A loopback addresses (127.0.0.2 and up), N/A
each, as a crowd of hosts would, and run in a process of their own, so that
the normal client's times are the server's, not the crowd's event loop. The normal client downloads PATH on a new
connection K times in each phase, paced over S seconds. Prints one line:
  idle_median idle_p99 loaded_median loaded_p99 open_slow_connections
in milliseconds, the idle figures from a phase before and one after the slow
clients, and the open slow connections as the median of the counts seen
while measuring. Loopback only; every loop is bounded in time.
"""
import argparse
import asyncio
import multiprocessing
import statistics
import time

HEADER = b"GET /slow.exe HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n" + b"X-Pad: " + b"a" * 4000 + b"\r\n\r\n"


async def fetch(port, path):
    start = time.perf_counter()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    await writer.drain()
    while await reader.read(1 << 16):
        pass
    writer.close()
    return (time.perf_counter() - start) * 1000


async def measure(port, path, samples, seconds, open_count=None, held=None):
    times = []
    gap = seconds / samples
    for _ in range(samples):
        if held is not None:
            held.append(open_count.value)
        began = time.perf_counter()
        try:
            times.append(await asyncio.wait_for(fetch(port, path), 30))
        except (asyncio.TimeoutError, OSError):
            times.append(30000.0)
        await asyncio.sleep(max(0.0, gap - (time.perf_counter() - began)))
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]


async def slow_client(port, address, stop, open_count):
    while time.time() < stop:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(address, 0))
        except OSError:
            await asyncio.sleep(1)
            continue
        with open_count.get_lock():
            open_count.value += 1
        try:
            for i in range(len(HEADER)):
                if time.time() >= stop:
                    break
                writer.write(HEADER[i:i + 1])
                await writer.drain()
                await asyncio.sleep(1)
                if reader.at_eof():
                    break
        except OSError:
            pass
        finally:
            with open_count.get_lock():
                open_count.value -= 1
            writer.close()


async def crowd(port, slow, addresses, ramp, stop, open_count):
    tasks = []
    for i in range(slow):
        address = f"127.0.0.{2 + i % addresses}"
        tasks.append(asyncio.create_task(slow_client(port, address, stop, open_count)))
        if i % 100 == 99:
            await asyncio.sleep(ramp / (slow / 100))
    await asyncio.gather(*tasks, return_exceptions=True)


def run_crowd(port, slow, addresses, ramp, stop, open_count):
    asyncio.run(crowd(port, slow, addresses, ramp, stop, open_count))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("--slow", type=int, default=1500)
    parser.add_argument("--addresses", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--samples", type=int, default=200)
    args = parser.parse_args()

    idle_before = asyncio.run(measure(args.port, args.path, args.samples // 2, args.seconds / 2))
    open_count = multiprocessing.Value("i", 0)
    ramp = 3.0
    stop = time.time() + ramp + args.seconds + 5
    slow = multiprocessing.Process(target=run_crowd,
                                   args=(args.port, args.slow, args.addresses, ramp, stop, open_count))
    slow.start()
    time.sleep(ramp + 0.5)
    held = []
    loaded = asyncio.run(measure(args.port, args.path, args.samples, args.seconds, open_count, held))
    slow.join(timeout=30)
    if slow.is_alive():
        slow.terminate()
    time.sleep(1)
    idle_after = asyncio.run(measure(args.port, args.path, args.samples // 2, args.seconds / 2))
    idle = [statistics.mean(pair) for pair in zip(idle_before, idle_after)]
    print(f"{idle[0]:.3f} {idle[1]:.3f} {loaded[0]:.3f} {loaded[1]:.3f} {int(statistics.median(held))}")


if __name__ == "__main__":
    main()
