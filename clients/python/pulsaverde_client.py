"""Client of the Pulsaverde automation interface (JSON-RPC 2.0 over WebSocket).

Uses only the standard library and the ``websockets`` package (Debian's
python3-websockets, 10.4 or newer). Everything is asyncio::

    import asyncio
    import pulsaverde_client as pv

    async def main():
        async with pv.connect() as board:
            await board.connect_port("SIM1")
            await board.set_amplitude(1, 120)
            async with board.subscribe(["values"], max_rate=10) as values:
                async for note in values:
                    print(note.time, note.values)

    asyncio.run(main())

With several boards in the program, each call names its board:
``client.board("left")`` is the same client for one board (every call sends
``board``), and ``await client.list_boards()`` tells which there are::

        async with pv.connect() as c:
            left, right = c.board("left"), c.board("right")
            await right.set_channel(6, True)
            print((await left.get_state())["values"])

The program must run with its interface on (``--api`` or the setting). The
token is read from ``<runtime dir>/pulsaverde/api-token`` unless given. The
token itself never goes over the connection: the program first proves that
it knows it (``challenge``), and only then does the client prove the same
(``authenticate`` with ``proof``), so a program that took the port in our
program's place learns nothing it could use.
"""

from __future__ import annotations

import asyncio
import getpass
import hashlib
import hmac
import itertools
import json
import os
import secrets
import tempfile
from dataclasses import dataclass
from typing import Any, AsyncIterator, Dict, Iterable, List, Optional

import websockets
import websockets.exceptions

DEFAULT_PORT = 7464

# Error codes of the interface (docs/api.md).
PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
NOT_AUTHENTICATED = -32000
LIMIT = -32001
OWNER = -32002
NO_BOARD = -32003
BAD_ARGUMENT = -32004
TOO_MANY_REQUESTS = -32005
BUSY = -32006
FAILED = -32010

TOPICS = ("values", "events", "alarms", "protocol")
# Notification method of each topic.
_TOPIC_METHOD = {"values": "values", "events": "event", "alarms": "alarm", "protocol": "protocol"}


class PulsaverdeError(Exception):
    """An error answer of the interface, or a lost connection (code None)."""

    def __init__(self, code: Optional[int], message: str, data: Any = None):
        super().__init__(f"{message} ({code})" if code is not None else message)
        self.code = code
        self.message = message
        self.data = data


class AuthenticationError(PulsaverdeError):
    """Wrong or missing token; the program closed the connection."""


class LimitError(PulsaverdeError):
    """The value is outside what the installed driver allows."""


class OwnerError(PulsaverdeError):
    """Another sender (a protocol, the regulation, ...) owns the output."""


class NoBoardError(PulsaverdeError):
    """No board is connected."""


class BadArgumentError(PulsaverdeError):
    """The argument makes no sense for the board."""


class InvalidParamsError(PulsaverdeError):
    """A parameter has the wrong type or range; ``field`` names it."""

    @property
    def field(self) -> Optional[str]:
        return self.data.get("field") if isinstance(self.data, dict) else None


_ERROR_CLASSES = {
    NOT_AUTHENTICATED: AuthenticationError,
    LIMIT: LimitError,
    OWNER: OwnerError,
    NO_BOARD: NoBoardError,
    BAD_ARGUMENT: BadArgumentError,
    INVALID_PARAMS: InvalidParamsError,
}


def _error(error: Dict[str, Any]) -> PulsaverdeError:
    code = error.get("code")
    cls = _ERROR_CLASSES.get(code, PulsaverdeError)
    return cls(code, str(error.get("message", "")), error.get("data"))


@dataclass
class Notification:
    """One notification: ``method`` is values, event, alarm or protocol."""

    method: str
    params: Dict[str, Any]

    @property
    def time(self) -> str:
        """ISO 8601 UTC time the program sent it."""
        return self.params.get("time", "")

    @property
    def monotonic(self) -> float:
        """Seconds of the machine's monotonic clock."""
        return float(self.params.get("monotonic", 0.0))

    @property
    def values(self) -> Dict[str, float]:
        """For ``values``: quantity name -> value (units in get_state)."""
        return self.params.get("values", {})

    @property
    def board(self) -> str:
        """The name of the board it is about."""
        return self.params.get("board", "")


def default_token_path() -> str:
    """Where the program writes its token on this machine (Linux)."""
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if not runtime:
        run_user = f"/run/user/{os.getuid()}" if hasattr(os, "getuid") else ""
        if run_user and os.path.isdir(run_user):
            runtime = run_user
        else:
            runtime = os.path.join(tempfile.gettempdir(), f"runtime-{getpass.getuser()}")
    return os.path.join(runtime, "pulsaverde", "api-token")


def proof(token: str, side: str, port: int, client_nonce: str, server_nonce: str) -> str:
    """The challenge's proof of one side ("server" or "client"): HMAC-SHA256 of the
    port and both nonces under the token, as the program computes it."""
    message = f"pulsaverde {side}\n{port}\n{client_nonce}\n{server_nonce}".encode()
    return hmac.new(token.encode(), message, hashlib.sha256).hexdigest()


def read_token(path: Optional[str] = None) -> str:
    path = path or default_token_path()
    try:
        with open(path, encoding="ascii") as f:
            return f.read().strip()
    except OSError as e:
        raise PulsaverdeError(
            None,
            f"Cannot read the token file {path} ({e.strerror}): start the program with its "
            "interface on (--api), as the same user",
        ) from e


class Subscription:
    """Notifications of some topics, as an async iterator.

    Use it as ``async with client.subscribe([...]) as sub: async for n in sub``;
    leaving the block unsubscribes. At most ``queue_size`` notifications wait
    here; when the reader falls behind the oldest are dropped (``dropped``).
    """

    def __init__(self, client: "Client", topics: Iterable[str], max_rate: Optional[float],
                 queue_size: int, board: Optional["Board"] = None):
        self._client = client
        self._board = board
        self.topics = list(topics)
        self._max_rate = max_rate
        self._methods = {_TOPIC_METHOD[t] for t in self.topics}
        self._queue: asyncio.Queue = asyncio.Queue(maxsize=queue_size)
        self._started = False
        self._closed = False
        self.dropped = 0

    async def start(self) -> "Subscription":
        if not self._started:
            self._started = True
            if self._board is not None:
                await self._board._learn_name()
            self._client._subscriptions.append(self)
            params: Dict[str, Any] = {"topics": self.topics}
            if self._max_rate is not None:
                params["maxRate"] = self._max_rate
            await self._client.call("subscribe", **params)
        return self

    async def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        if self in self._client._subscriptions:
            self._client._subscriptions.remove(self)
        still = set()
        for other in self._client._subscriptions:
            still.update(other.topics)
        gone = [t for t in self.topics if t not in still]
        if gone and self._client.is_open:
            try:
                await self._client.call("unsubscribe", topics=gone)
            except PulsaverdeError:
                pass
        self._offer(None)

    def _offer(self, note: Optional[Notification]) -> None:
        if note is not None and self._board is not None and not self._board._is_about(note):
            return
        if note is not None and note.method not in self._methods:
            return
        if self._queue.full():
            self._queue.get_nowait()
            self.dropped += 1
        self._queue.put_nowait(note)

    async def __aenter__(self) -> "Subscription":
        return await self.start()

    async def __aexit__(self, *exc) -> None:
        await self.close()

    def __aiter__(self) -> AsyncIterator[Notification]:
        return self

    async def __anext__(self) -> Notification:
        await self.start()
        note = await self._queue.get()
        if note is None:
            raise StopAsyncIteration
        return note

    async def next(self, timeout: Optional[float] = None) -> Notification:
        """The next notification, or asyncio.TimeoutError after timeout seconds."""
        return await asyncio.wait_for(self.__anext__(), timeout)


class _BoardMethods:
    """What can be done to one board: the methods of a Client (which acts on
    the one board there is) and of a Board (which names its board)."""

    async def _on_board(self, method: str, **params: Any) -> Any:
        raise NotImplementedError

    # State and connection
    async def get_state(self) -> Dict[str, Any]:
        return await self._on_board("getState")

    async def connect_port(self, port: str) -> None:
        """Connects the program to the board on this port (waits for the identification)."""
        await self._on_board("connect", port=port)

    async def disconnect_port(self) -> None:
        await self._on_board("disconnect")

    async def rename_board(self, name: str) -> None:
        """Gives the board a new name, kept for it (by its identity) from then on."""
        await self._on_board("renameBoard", name=name)

    async def remove_board(self) -> None:
        """Everything of the board off, its port closed, and the board gone from the program."""
        await self._on_board("removeBoard")

    # Board commands: each passes the program's safety gate.
    async def set_channel(self, channel: int, on: bool) -> None:
        """Switches pump channel 1..6 on or off."""
        await self._on_board("setChannel", channel=int(channel), on=bool(on))

    async def set_amplitude(self, channel: int, value: int) -> None:
        await self._on_board("setAmplitude", channel=int(channel), value=int(value))

    async def set_flow(self, channel: int, flow: float, closed_loop: bool = False) -> None:
        """A flow in ul/min on channel 1..6, through its calibration curve, or
        held by the program's loop on the channel's paired sensor."""
        await self._on_board("setFlow", channel=int(channel), flow=float(flow),
                             closedLoop=bool(closed_loop))

    async def set_frequency(self, group: int, value: int) -> None:
        """group 1: CH1-CH4, 2: CH5, 3: CH6; value in Hz."""
        await self._on_board("setFrequency", group=int(group), value=int(value))

    async def set_shape(self, group: int, shape: int) -> None:
        """group 1: CH1-CH4, 2: CH5; shape 0..3."""
        await self._on_board("setShape", group=int(group), shape=int(shape))

    async def set_valve(self, valve: int, open: bool) -> None:  # noqa: A002 (the method's name)
        await self._on_board("setValve", valve=int(valve), open=bool(open))

    async def set_fluid(self, fluid: str) -> None:
        """'water' or 'ipa'."""
        await self._on_board("setFluid", fluid=fluid)

    async def stream_on(self, kind: str) -> None:
        """flow, pressure, conductivity, analog1..3 or gasFlow."""
        await self._on_board("streamOn", kind=kind)

    async def stream_off(self, kind: str) -> None:
        await self._on_board("streamOff", kind=kind)

    async def select_regulation(self, type: str) -> None:  # noqa: A002 (the method's name)
        """none, lowDirect, highDirect, indirect or volume."""
        await self._on_board("selectRegulation", type=type)

    async def set_regulation_target(self, value: int) -> None:
        await self._on_board("setRegulationTarget", value=int(value))

    async def start_regulation(self) -> None:
        await self._on_board("startRegulation")

    async def stop_regulation(self) -> None:
        await self._on_board("stopRegulation")

    async def all_off(self) -> None:
        """Everything off: on a Board that board; on the Client every board."""
        await self._on_board("allOff")

    # Protocols and logging
    async def run_protocol(self, file: Optional[str] = None,
                           protocol: Optional[Dict[str, Any]] = None) -> None:
        """A protocol file's name in the program's protocols folder, or a protocol itself."""
        if (file is None) == (protocol is None):
            raise ValueError("give either file or protocol")
        if file is not None:
            await self._on_board("runProtocol", file=file)
        else:
            await self._on_board("runProtocol", protocol=protocol)

    async def acknowledge_alarm(self, alarm: Optional[str] = None) -> None:
        """Acknowledges the waiting alarm of that name (as get_state lists
        them), or every waiting alarm."""
        if alarm is None:
            await self._on_board("acknowledgeAlarm")
        else:
            await self._on_board("acknowledgeAlarm", alarm=alarm)

    async def hold_protocol(self) -> None:
        await self._on_board("holdProtocol")

    async def resume_protocol(self) -> None:
        await self._on_board("resumeProtocol")

    async def abort_protocol(self) -> None:
        await self._on_board("abortProtocol")

    async def start_logging(self, file: str, seconds: Optional[int] = None) -> None:
        """A file name in the program's data folder; seconds None: until stop_logging."""
        if seconds is None:
            await self._on_board("startLogging", file=file)
        else:
            await self._on_board("startLogging", file=file, seconds=int(seconds))

    async def stop_logging(self) -> None:
        await self._on_board("stopLogging")

    async def calibrate(self, channel: int, frequency: Optional[int] = None,
                        points: Optional[int] = None, min_amplitude: Optional[int] = None,
                        max_amplitude: Optional[int] = None,
                        settle_window_ms: Optional[int] = None,
                        settle_timeout_ms: Optional[int] = None,
                        settle_tolerance: Optional[float] = None,
                        settle_floor: Optional[float] = None,
                        save: bool = True) -> Dict[str, Any]:
        """Measures the channel's (1..6) flow curve; answers when the run has ended
        (about points x settle time) with its points, residuals and band.
        Left out, a setting takes the program's default."""
        params: Dict[str, Any] = {"channel": int(channel), "save": bool(save)}
        for key, value in (("frequency", frequency), ("points", points),
                           ("minAmplitude", min_amplitude), ("maxAmplitude", max_amplitude),
                           ("settleWindowMs", settle_window_ms),
                           ("settleTimeoutMs", settle_timeout_ms)):
            if value is not None:
                params[key] = int(value)
        for key, number in (("settleTolerance", settle_tolerance), ("settleFloor", settle_floor)):
            if number is not None:
                params[key] = float(number)
        return await self._on_board("calibrate", **params)


class Client(_BoardMethods):
    """An authenticated connection to the interface. Make it with ``connect()``.

    Its board methods act on the one board of the program; with several, use
    ``board(name)`` (a call without a board is refused then, but ``all_off``
    switches off every board)."""

    def __init__(self, socket, name: str = ""):
        self._socket = socket
        self._ids = itertools.count(1)
        self._pending: Dict[int, asyncio.Future] = {}
        self._subscriptions: List[Subscription] = []
        self._closed_error: Optional[PulsaverdeError] = None
        self._reader = asyncio.get_running_loop().create_task(self._read())
        self.name = name

    @property
    def is_open(self) -> bool:
        return self._closed_error is None

    async def _read(self) -> None:
        try:
            async for text in self._socket:
                try:
                    message = json.loads(text)
                except ValueError:
                    continue
                if "method" in message:
                    note = Notification(message["method"], message.get("params") or {})
                    for sub in list(self._subscriptions):
                        sub._offer(note)
                    continue
                future = self._pending.pop(message.get("id"), None)
                if future is None:
                    # An error with id null: the program could not read our request.
                    if "error" in message and len(self._pending) == 1:
                        future = self._pending.pop(next(iter(self._pending)))
                    else:
                        continue
                if future.done():
                    continue
                if "error" in message:
                    future.set_exception(_error(message["error"]))
                else:
                    future.set_result(message.get("result"))
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            self._closed_error = PulsaverdeError(None, "The connection to the program is closed")
            for future in self._pending.values():
                if not future.done():
                    future.set_exception(self._closed_error)
            self._pending.clear()
            for sub in list(self._subscriptions):
                sub._offer(None)

    async def call(self, method: str, **params: Any) -> Any:
        """Any method by name; raises PulsaverdeError (or a subclass) on an error answer."""
        if self._closed_error is not None:
            raise self._closed_error
        request_id = next(self._ids)
        request: Dict[str, Any] = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params:
            request["params"] = params
        future = asyncio.get_running_loop().create_future()
        self._pending[request_id] = future
        try:
            await self._socket.send(json.dumps(request))
        except websockets.exceptions.ConnectionClosed as e:
            self._pending.pop(request_id, None)
            raise PulsaverdeError(None, "The connection to the program is closed") from e
        return await future

    async def _on_board(self, method: str, **params: Any) -> Any:
        return await self.call(method, **params)

    async def close(self) -> None:
        await self._socket.close()
        try:
            await self._reader
        except asyncio.CancelledError:
            pass

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    # The program's boards and ports
    def board(self, name: str) -> "Board":
        """One board, by its name (any case) or identity: the same methods, each
        sent for that board."""
        return Board(self, name)

    async def list_boards(self) -> List[Dict[str, Any]]:
        """Each board: name, identity, port, link (connected, connecting, lost,
        disconnected), alarms (how many are active) and protocol (None, or its
        state, name and step)."""
        return await self.call("listBoards")

    async def add_board(self, port: str, name: Optional[str] = None) -> "Board":
        """Adds a board on the port and connects it (waits for the identification);
        name left out: the one kept for the board found there."""
        params: Dict[str, Any] = {"port": port}
        if name is not None:
            params["name"] = name
        entry = await self.call("addBoard", **params)
        return Board(self, entry["name"])

    async def list_ports(self) -> List[str]:
        return await self.call("listPorts")

    # Notifications
    def subscribe(self, topics: Iterable[str] = ("values",), max_rate: Optional[float] = None,
                  queue_size: int = 1000) -> Subscription:
        """Every board's notifications of these topics (``note.board`` names it)."""
        return self._subscribe(topics, max_rate, queue_size, None)

    def _subscribe(self, topics: Iterable[str], max_rate: Optional[float], queue_size: int,
                   board: Optional["Board"]) -> Subscription:
        topics = list(topics)
        for t in topics:
            if t not in TOPICS:
                raise ValueError(f"unknown topic {t!r}: use {', '.join(TOPICS)}")
        return Subscription(self, topics, max_rate, queue_size, board)


class Board(_BoardMethods):
    """One board of the program, through its client: ``client.board("left")``."""

    def __init__(self, client: Client, name: str):
        self.client = client
        self.name = name  # what is sent as "board": its name, or identity
        self._known: Optional[str] = None  # its name, once learnt

    def __repr__(self) -> str:
        return f"Board({self.name!r})"

    @property
    def is_open(self) -> bool:
        return self.client.is_open

    async def call(self, method: str, **params: Any) -> Any:
        """Any method by name, for this board."""
        return await self.client.call(method, board=self.name, **params)

    async def _on_board(self, method: str, **params: Any) -> Any:
        return await self.call(method, **params)

    async def rename_board(self, name: str) -> None:
        await self._learn_name()
        by_name = self.name.lower() == (self._known or "").lower()
        await self.call("renameBoard", name=name)
        if by_name:
            self.name = name  # asked for by its name: by the new one now
        self._known = name

    async def list_boards(self) -> List[Dict[str, Any]]:
        return await self.client.list_boards()

    async def add_board(self, port: str, name: Optional[str] = None) -> "Board":
        return await self.client.add_board(port, name)

    async def list_ports(self) -> List[str]:
        return await self.client.list_ports()

    def board(self, name: str) -> "Board":
        return self.client.board(name)

    async def close(self) -> None:
        await self.client.close()

    def subscribe(self, topics: Iterable[str] = ("values",), max_rate: Optional[float] = None,
                  queue_size: int = 1000) -> Subscription:
        """This board's notifications of these topics."""
        return self.client._subscribe(topics, max_rate, queue_size, self)

    async def _learn_name(self) -> None:
        # Notifications name the board; it may have been asked for by identity.
        for entry in await self.client.list_boards():
            if self.name.lower() == entry["name"].lower() or self.name == entry["identity"]:
                self._known = entry["name"]
                return
        raise PulsaverdeError(INVALID_PARAMS, f"There is no board {self.name!r}",
                              {"field": "board"})

    def _is_about(self, note: Notification) -> bool:
        about = note.board.lower()
        if note.method == "event" and note.params.get("name") == "boardRenamed" and \
                self._known is not None and note.params.get("from", "").lower() == \
                self._known.lower():
            self._known = note.board  # renamed elsewhere: its notes come with the new name
            return True
        return about in (self.name.lower(), (self._known or "").lower())


class connect:  # noqa: N801 (used like a function, as websockets.connect)
    """Opens and authenticates a connection: ``async with connect() as c`` or
    ``c = await connect()``."""

    def __init__(self, port: int = DEFAULT_PORT, host: str = "127.0.0.1",
                 token: Optional[str] = None, token_path: Optional[str] = None,
                 open_timeout: float = 10.0):
        self._uri = f"ws://{host}:{port}/"
        self._port = port
        self._token = token
        self._token_path = token_path
        self._timeout = open_timeout
        self._client: Optional[Client] = None

    async def _open(self) -> Client:
        token = self._token if self._token is not None else read_token(self._token_path)
        try:
            socket = await asyncio.wait_for(
                websockets.connect(self._uri, max_size=16 * 1024 * 1024), self._timeout)
        except (OSError, asyncio.TimeoutError) as e:
            raise PulsaverdeError(
                None, f"Cannot reach the program at {self._uri} ({e}): is it running with --api?"
            ) from e
        client = Client(socket)
        try:
            await self._authenticate(client, token)
        except PulsaverdeError:
            await client.close()
            raise
        return client

    async def _authenticate(self, client: Client, token: str) -> None:
        # The server proves first; a server that cannot is told nothing.
        client_nonce = secrets.token_hex(32)
        answer = await client.call("challenge", nonce=client_nonce)
        server_nonce = answer.get("nonce", "") if isinstance(answer, dict) else ""
        expected = proof(token, "server", self._port, client_nonce, server_nonce)
        if not server_nonce or not hmac.compare_digest(str(answer.get("proof", "")), expected):
            raise AuthenticationError(
                NOT_AUTHENTICATED,
                f"The program at {self._uri} could not prove that it knows the token: it is "
                "not the program that wrote the token file (another program may hold the "
                "port, or the token file is from an earlier start); nothing was sent to it")
        await client.call("authenticate",
                          proof=proof(token, "client", self._port, client_nonce, server_nonce))

    def __await__(self):
        return self._open().__await__()

    async def __aenter__(self) -> Client:
        self._client = await self._open()
        return self._client

    async def __aexit__(self, *exc) -> None:
        if self._client is not None:
            await self._client.close()
