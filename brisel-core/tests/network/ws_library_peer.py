"""A second, independent WebSocket peer for the network tests: Debian's python3-websockets.

  ws_library_peer.py client <port> <actions...>   connects to ws://127.0.0.1:<port>/ws
  ws_library_peer.py server <actions...>          listens on 127.0.0.1, prints "port <n>" first

Actions, in order:
  send:<n>   sends a binary message of n bytes of the shared pattern
  expect     receives one message and prints "recv <n> ok" (or "recv <n> bad")
  close      closes from this side and prints "closed <code>"
  wait       waits for the other side to close and prints "closed by peer <code>"
  masked     (server) writes one masked binary frame, which a client must refuse, then waits
A connection that ends while an action runs prints "ended <code>" and stops. Every run ends by
itself within 20 s. Only loopback is used.
"""
import asyncio
import struct
import sys

import websockets

MAX_SIZE = 1 << 20
LIMIT_SECONDS = 20


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def say(text):
    print(text, flush=True)


def masked_frame(payload):
    # FIN, binary, mask bit set: a server may never send this.
    key = b"\x01\x02\x03\x04"
    head = bytes([0x82])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


async def run_actions(ws, actions):
    try:
        for action in actions:
            if action.startswith("send:"):
                await ws.send(pattern(int(action[5:])))
            elif action == "expect":
                message = await ws.recv()
                ok = isinstance(message, bytes) and message == pattern(len(message))
                say("recv {} {}".format(len(message), "ok" if ok else "bad"))
            elif action == "close":
                await ws.close()
                say("closed {}".format(ws.close_code))
            elif action == "wait":
                await ws.wait_closed()
                say("closed by peer {}".format(ws.close_code))
            elif action == "masked":
                ws.transport.write(masked_frame(pattern(8)))
                await ws.wait_closed()
                say("closed by peer {}".format(ws.close_code))
            else:
                say("unknown action " + action)
                return
    except websockets.ConnectionClosed as e:
        say("ended {}".format(e.rcvd.code if e.rcvd else 1006))


async def client(port, actions):
    uri = "ws://127.0.0.1:{}/ws".format(port)
    async with websockets.connect(uri, max_size=MAX_SIZE, open_timeout=5, close_timeout=5) as ws:
        say("open")
        await run_actions(ws, actions)


async def server(actions):
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        say("open")
        await run_actions(ws, actions)
        if not done.done():
            done.set_result(None)

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=MAX_SIZE, close_timeout=5) as srv:
        say("port {}".format(srv.sockets[0].getsockname()[1]))
        await done


def main():
    mode = sys.argv[1]
    if mode == "client":
        job = client(int(sys.argv[2]), sys.argv[3:])
    else:
        job = server(sys.argv[2:])
    try:
        asyncio.run(asyncio.wait_for(job, LIMIT_SECONDS))
    except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
        say("error {}".format(type(e).__name__))


if __name__ == "__main__":
    main()
