"""Database connectors for the agent: schema readers and query runners.

Six functions, one schema reader and one query runner per engine:

    get_mysql_database_schema()      execute_mysql_query(sql_query)
    get_pgdb_schema()                execute_pgdb_query(sql_query)
    get_mssql_db_schema()            execute_mssql_query(sql_query)

Each returns text for the model to read and never raises: the agent's run
would end on an exception, so every failure becomes one line "Error: ...",
from which the model can correct its next statement.

Settings come from the environment at every call (the agent loads a .env file
at import):

    VELTO_MYSQL_URL, VELTO_POSTGRES_URL, VELTO_MSSQL_URL   SQLAlchemy URLs
    VELTO_SQL_ALLOW_WRITES=1        let statements change data and schema
    VELTO_SQL_MAX_ROWS              rows shown per result (default 200)
    VELTO_SQL_TIMEOUT               seconds per statement (default 30)
    VELTO_SQL_MAX_VALUE_CHARS       longer values are shortened (default 100)
    VELTO_SQL_SCHEMA_MAX_CHARS      size budget of a schema text (default 30000)

Read-only is enforced by the database, not by looking at the SQL:
- PostgreSQL: every statement runs in a transaction made read-only before the
  statement starts, and rolled back afterwards;
- MySQL/MariaDB: the session is read-only and every statement runs inside an
  XA transaction that is rolled back. A plain read-only transaction is not
  enough there: DDL commits implicitly, and MariaDB's
  "SET STATEMENT tx_read_only=0 FOR <DDL>" gets past the session flag. An
  active XA transaction refuses every statement that would commit (DDL,
  account changes, LOCK TABLES, COMMIT itself), and its read-only flag, fixed
  when it starts, refuses data changes;
- MS SQL Server has no read-only transactions: statements run inside a
  transaction that is always rolled back, with implicit transactions on so
  that work after a COMMIT in the same batch is rolled back too. Give it a
  login that can only read (db_datareader) for real protection.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import threading
import uuid
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

__all__ = [
    "get_mysql_database_schema",
    "get_pgdb_schema",
    "get_mssql_db_schema",
    "execute_mysql_query",
    "execute_pgdb_query",
    "execute_mssql_query",
]

DEFAULT_MAX_ROWS = 200
DEFAULT_TIMEOUT = 30.0
DEFAULT_MAX_VALUE_CHARS = 100
DEFAULT_SCHEMA_MAX_CHARS = 30000
CONNECT_TIMEOUT = 10
SAMPLE_ROWS = 3
SAMPLE_VALUE_CHARS = 40
SAMPLE_COLUMNS = 20
SAMPLE_TABLES_PER_QUERY = 100
SAMPLE_ROW_CHARS = 2000
ELLIPSIS = "\u2026"


# --------------------------------------------------------------------------
# settings


class _Settings:
    def __init__(self) -> None:
        self.allow_writes = os.environ.get("VELTO_SQL_ALLOW_WRITES", "").strip().lower() in ("1", "true", "yes", "on")
        self.max_rows = _int_env("VELTO_SQL_MAX_ROWS", DEFAULT_MAX_ROWS, minimum=1)
        self.timeout = _float_env("VELTO_SQL_TIMEOUT", DEFAULT_TIMEOUT, minimum=0.1)
        self.max_value_chars = _int_env("VELTO_SQL_MAX_VALUE_CHARS", DEFAULT_MAX_VALUE_CHARS, minimum=8)
        self.schema_max_chars = _int_env("VELTO_SQL_SCHEMA_MAX_CHARS", DEFAULT_SCHEMA_MAX_CHARS, minimum=500)

    @property
    def backstop(self) -> float:
        """When the driver gives up on a statement the database should have
        stopped already: a little later, so the database's clearer error wins."""
        return self.timeout + max(2.0, self.timeout * 0.1)


def _int_env(name: str, default: int, minimum: int) -> int:
    raw = os.environ.get(name, "").strip()
    if not raw:
        return default
    try:
        return max(minimum, int(raw))
    except ValueError:
        raise _UserError("%s must be a whole number, not %r" % (name, raw))


def _float_env(name: str, default: float, minimum: float) -> float:
    raw = os.environ.get(name, "").strip()
    if not raw:
        return default
    try:
        value = float(raw)
    except ValueError:
        raise _UserError("%s must be a number of seconds, not %r" % (name, raw))
    if not math.isfinite(value):
        raise _UserError("%s must be a finite number of seconds" % name)
    return max(minimum, value)


class _UserError(Exception):
    """A failure whose message is already written for the model."""


# --------------------------------------------------------------------------
# engines


class _Backend:
    def __init__(self, kind: str, variable: str, label: str, example: str, names: Tuple[str, ...],
                 default_driver: Dict[str, str], driver: str) -> None:
        self.kind = kind
        self.driver = driver
        self.variable = variable
        self.label = label
        self.example = example
        self.names = names
        self.default_driver = default_driver


_BACKENDS = {
    "postgresql": _Backend(
        "postgresql", "VELTO_POSTGRES_URL", "PostgreSQL",
        "postgresql+psycopg://user:password@host:5432/dbname",
        ("postgresql",), {"postgresql": "postgresql+psycopg", "postgres": "postgresql+psycopg"},
        "psycopg",
    ),
    "mysql": _Backend(
        "mysql", "VELTO_MYSQL_URL", "MySQL/MariaDB",
        "mysql+pymysql://user:password@host:3306/dbname",
        ("mysql", "mariadb"), {"mysql": "mysql+pymysql", "mariadb": "mariadb+pymysql"},
        "pymysql",
    ),
    "mssql": _Backend(
        "mssql", "VELTO_MSSQL_URL", "MS SQL Server",
        "mssql+pymssql://user:password@host:1433/dbname",
        ("mssql",), {"mssql": "mssql+pymssql"},
        "pymssql",
    ),
}

_engines: Dict[Tuple[str, float], Any] = {}
_engines_lock = threading.Lock()


def _engine(backend: _Backend, settings: _Settings, secrets: List[str]):
    """The engine for the URL now in the environment, made once per URL (and
    time limit, since the drivers take their backstop timeouts at connect)."""
    import sqlalchemy as sa
    from sqlalchemy.engine import make_url

    raw = os.environ.get(backend.variable, "").strip()
    if not raw:
        raise _UserError(
            "%s is not set, so no %s database is configured; set it to a SQLAlchemy URL such as %s"
            % (backend.variable, backend.label, backend.example)
        )
    try:
        url = make_url(raw)
    except Exception:
        # the parser's own message repeats the whole URL, password included
        raise _UserError("%s is not a valid SQLAlchemy URL (expected something like %s)" % (backend.variable, backend.example))
    if url.password:
        secrets.append(str(url.password))
    if url.get_backend_name() not in backend.names and not (
        backend.kind == "postgresql" and url.drivername == "postgres"
    ):
        raise _UserError(
            "%s must be a %s URL such as %s, not a %s URL" % (backend.variable, backend.label, backend.example, url.get_backend_name())
        )
    if url.drivername in backend.default_driver:
        url = url.set(drivername=backend.default_driver[url.drivername])
    if url.get_driver_name() != backend.driver:
        # the streaming, cancelling and read-only code is written for one
        # driver per engine
        raise _UserError(
            "%s names the driver %r; this connector works with %s (a URL such as %s)"
            % (backend.variable, url.get_driver_name(), backend.driver, backend.example)
        )

    key = (url.render_as_string(hide_password=False), settings.timeout)
    with _engines_lock:
        engine = _engines.get(key)
        if engine is None:
            for old_key in [k for k in _engines if k[0] == key[0]]:
                _engines.pop(old_key).dispose()
            engine = sa.create_engine(
                url,
                pool_pre_ping=True,
                pool_recycle=1800,
                connect_args=_connect_args(url.get_driver_name(), settings),
            )
            _engines[key] = engine
        return engine


def _connect_args(driver: str, settings: _Settings) -> Dict[str, Any]:
    backstop = int(math.ceil(settings.backstop))
    if driver == "psycopg":
        return {"connect_timeout": CONNECT_TIMEOUT, "application_name": "velto_ai_sdk"}
    if driver == "pymysql":
        # read_timeout bounds every wait for the server: the driver's own
        # stop for a statement the server did not stop
        return {"connect_timeout": CONNECT_TIMEOUT, "read_timeout": backstop, "write_timeout": backstop,
                "local_infile": False}
    if driver == "pymssql":
        return {"login_timeout": CONNECT_TIMEOUT, "timeout": backstop}
    return {}


def dispose_engines() -> None:
    """Close every pooled connection (for hosts and tests that switch databases)."""
    with _engines_lock:
        for engine in _engines.values():
            engine.dispose()
        _engines.clear()


# --------------------------------------------------------------------------
# text


def _cell(value: Any, limit: int) -> Tuple[str, bool]:
    """One value as it appears in a result line, and whether it was shortened."""
    if value is None:
        return "NULL", False
    if isinstance(value, bool):
        return ("true" if value else "false"), False
    if isinstance(value, memoryview):
        value = value.tobytes()
    if isinstance(value, (bytes, bytearray)):
        half = max(1, (limit - 2) // 2)
        text = "0x" + bytes(value[:half]).hex()
        if len(value) > half:
            return text + ELLIPSIS, True
        return text, False
    if isinstance(value, (dict, list, tuple)):
        # PostgreSQL json and arrays: JSON reads right to the model, a
        # Python repr (single quotes, None, True) would not
        text = json.dumps(value, ensure_ascii=False, default=str, separators=(", ", ": "))
    elif isinstance(value, float):
        text = repr(value)
    elif hasattr(value, "isoformat") and not isinstance(value, str):
        try:
            text = value.isoformat(sep=" ")
        except TypeError:
            text = value.isoformat()
    else:
        text = str(value)
    # one line per row: control characters would break the table apart
    if "\n" in text or "\r" in text or "\t" in text:
        text = text.replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t")
    if len(text) > limit:
        return text[: limit - 1] + ELLIPSIS, True
    return text, False


def _table_text(columns: Sequence[str], rows: Sequence[Sequence[Any]], more: bool, settings: _Settings) -> str:
    lines = [" | ".join(_cell(name, settings.max_value_chars)[0] for name in columns)]
    shortened = False
    for row in rows:
        cells = []
        for value in row:
            text, cut = _cell(value, settings.max_value_chars)
            shortened = shortened or cut
            cells.append(text)
        lines.append(" | ".join(cells))
    count = len(rows)
    if more:
        footer = "(%d rows shown; more rows exist, so narrow the query with WHERE, LIMIT or an aggregate)" % count
    else:
        footer = "(%d row%s)" % (count, "" if count == 1 else "s")
    if shortened:
        footer += " Values longer than %d characters are shortened, ending in %s." % (settings.max_value_chars, ELLIPSIS)
    lines.append(footer)
    return "\n".join(lines)


def _done_text(rowcount: Optional[int]) -> str:
    if rowcount is not None and rowcount >= 0:
        return "OK: the statement ran and returned no rows (%d row%s affected)." % (rowcount, "" if rowcount == 1 else "s")
    return "OK: the statement ran and returned no rows."


_SPACES = re.compile(r"\s+")


def _error_text(exc: BaseException, secrets: Sequence[str], hint: str = "") -> str:
    if isinstance(exc, _UserError):
        message = str(exc)
    else:
        orig = getattr(exc, "orig", None)  # SQLAlchemy wraps the driver's error
        source = orig if isinstance(orig, BaseException) else exc
        message = _driver_message(source)
    message = _SPACES.sub(" ", message).strip() or type(exc).__name__
    if hint:
        message += " " + hint
    for secret in secrets:
        if secret:
            message = message.replace(secret, "***")
    if len(message) > 1500:
        message = message[:1499] + ELLIPSIS
    return "Error: " + message


def _driver_message(exc: BaseException) -> str:
    args = getattr(exc, "args", ())
    # PyMySQL and pymssql raise (code, message) pairs
    if len(args) == 2 and isinstance(args[0], int):
        message = args[1].decode("utf-8", "replace") if isinstance(args[1], bytes) else str(args[1])
        return "(%d) %s" % (args[0], message)
    text = str(exc)
    # drop psycopg's caret line, which means nothing once lines are joined
    lines = [line for line in text.splitlines() if line.strip() not in ("^",) and not re.match(r"^\s*\^\s*$", line)]
    return " ".join(lines) or type(exc).__name__


# --------------------------------------------------------------------------
# running one unit of work on a pooled connection


class _Watchdog:
    """The driver-side backstop: cancels the running statement from another
    thread when the database has not stopped it in time."""

    def __init__(self, seconds: float, cancel: Optional[Callable[[], None]]) -> None:
        self.fired = False
        self._lock = threading.Lock()
        self._done = False
        self._cancel = cancel
        self._timer = None
        if cancel is not None:
            self._timer = threading.Timer(seconds, self._fire)
            self._timer.daemon = True
            self._timer.start()

    def _fire(self) -> None:
        with self._lock:
            if self._done:
                return
            self.fired = True
        try:
            self._cancel()
        except Exception:
            pass

    def stop(self) -> None:
        with self._lock:
            self._done = True
        if self._timer is not None:
            self._timer.cancel()


class _Session:
    """A pooled DBAPI connection for one call; always given back or dropped."""

    def __init__(self, engine) -> None:
        self.engine = engine
        self.proxy = engine.raw_connection()
        self.dbapi = self.proxy.driver_connection
        self.discard = False
        self.closed = False
        self.cancel: Optional[Callable[[], None]] = None
        self.backstop = 0.0
        self.watchdog_fired = False

    @contextlib.contextmanager
    def statement(self):
        """Arms the driver-side backstop for one statement."""
        watchdog = _Watchdog(self.backstop, self.cancel)
        try:
            yield
        finally:
            watchdog.stop()
            if watchdog.fired:
                # a cancel request may still be on its way to the server
                self.watchdog_fired = True
                self.discard = True

    def drop(self) -> None:
        """Closes the connection at once; the server rolls back its transaction."""
        self.discard = True
        if not self.closed:
            self.closed = True
            try:
                self.proxy.invalidate()
            except Exception:
                pass

    def close(self, exc: Optional[BaseException] = None) -> None:
        if self.closed:
            return
        self.closed = True
        if exc is not None and not self.discard:
            try:
                orig = getattr(exc, "orig", exc)
                if self.engine.dialect.is_disconnect(orig, self.proxy, None):
                    self.discard = True
            except Exception:
                self.discard = True
        try:
            if self.discard:
                self.proxy.invalidate()
            else:
                self.proxy.close()
        except Exception:
            try:
                self.proxy.invalidate()
            except Exception:
                pass


class _Result:
    def __init__(self, columns: Optional[List[str]], rows: List[Tuple], more: bool, rowcount: Optional[int] = None):
        self.columns = columns
        self.rows = rows
        self.more = more
        self.rowcount = rowcount


# --------------------------------------------------------------------------
# engine-specific behaviour


class _Dialect:
    label = ""

    def begin(self, session: _Session, settings: _Settings) -> None:
        raise NotImplementedError

    def end(self, session: _Session, settings: _Settings, commit: bool) -> None:
        raise NotImplementedError

    def cancel_function(self, session: _Session) -> Optional[Callable[[], None]]:
        return None

    def run(self, session: _Session, sql: str, limit: int) -> _Result:
        raise NotImplementedError

    def fetch(self, session: _Session, sql: str, params: Sequence[Any] = ()) -> List[Tuple]:
        cur = session.dbapi.cursor()
        try:
            with session.statement():
                if params:
                    cur.execute(sql, params)
                else:
                    cur.execute(sql)
                return list(cur.fetchall()) if cur.description else []
        finally:
            cur.close()

    def hint(self, exc: BaseException, settings: _Settings, watchdog_fired: bool) -> str:
        if watchdog_fired:
            return "(stopped by the time limit of %g s, VELTO_SQL_TIMEOUT)" % settings.timeout
        return ""

    # schema
    def schema_header(self, session: _Session) -> str:
        raise NotImplementedError

    def catalog(self, session: _Session) -> Tuple[List[Tuple], List[Tuple]]:
        raise NotImplementedError

    def sample_query(self, tables: Sequence[Tuple[int, "_Relation"]], careful: bool = False) -> str:
        """One statement giving (index, text) for up to three rows of each
        table; `careful` asks for a form that names readable columns only."""
        raise NotImplementedError

    def sample_values(self, text: str, careful: bool) -> List[Optional[str]]:
        return [None if v == "NULL" else v for v in text.split(" | ")]

    def before_sample(self, session: _Session) -> None:
        pass

    def after_sample(self, session: _Session, ok: bool) -> None:
        pass


def _sqlstate(exc: BaseException) -> str:
    return str(getattr(exc, "sqlstate", "") or "")


class _PostgresDialect(_Dialect):
    label = "PostgreSQL"

    def begin(self, session, settings):
        ms = str(int(settings.timeout * 1000))
        cur = session.dbapi.cursor()
        try:
            # settings local to the transaction: a rollback or commit undoes
            # them, and also anything the model's statement set
            cur.execute(
                "SELECT set_config('statement_timeout', %s, true), set_config('lock_timeout', %s, true),"
                " set_config('idle_in_transaction_session_timeout', %s, true)"
                + ("" if settings.allow_writes else ", set_config('transaction_read_only', 'on', true)"),
                (ms, ms, str(int(settings.backstop * 1000) + 60000)),
            )
        finally:
            cur.close()

    def end(self, session, settings, commit):
        if commit:
            session.dbapi.commit()
        else:
            session.dbapi.rollback()

    def cancel_function(self, session):
        conn = session.dbapi
        return getattr(conn, "cancel_safe", None) or conn.cancel

    def run(self, session, sql, limit):
        conn = session.dbapi
        cur = conn.cursor()
        try:
            try:
                # a server-side cursor: the server makes only the rows asked
                # for, so a query over a huge table costs its first rows
                with session.statement():
                    cur.execute(b"DECLARE velto_rows NO SCROLL CURSOR FOR " + sql.encode("utf-8"), binary=True)
            except Exception as exc:
                state = _sqlstate(exc)
                if not state or state.startswith(("57", "08", "25")):
                    raise
                # not a query a cursor can hold (SHOW, EXPLAIN, writes,
                # RETURNING, a writable WITH) or a mistake: run it as it is,
                # in a fresh transaction, so the model sees its real result
                conn.rollback()
                return self._run_plain(session, sql, limit)
            with session.statement():
                cur.execute("FETCH FORWARD %d FROM velto_rows" % (limit + 1))
                rows = cur.fetchall()
            columns = [d.name for d in cur.description or ()]
            more = len(rows) > limit
            return _Result(columns, rows[:limit], more)
        finally:
            cur.close()

    def _run_plain(self, session, sql, limit):
        session.settings_again()
        cur = session.dbapi.cursor()
        try:
            # binary=True makes psycopg use the extended protocol, which takes
            # exactly one statement: "SELECT 1; DROP ..." is refused whole
            with session.statement():
                cur.execute(sql.encode("utf-8"), binary=True)
                if cur.description is None:
                    return _Result(None, [], False, cur.rowcount)
                rows = cur.fetchmany(limit + 1)
            columns = [d.name for d in cur.description]
            return _Result(columns, rows[:limit], len(rows) > limit)
        finally:
            cur.close()

    def hint(self, exc, settings, watchdog_fired):
        state = _sqlstate(getattr(exc, "orig", exc))
        if state == "25006":
            return "(the connection is read-only: set VELTO_SQL_ALLOW_WRITES=1 to allow changes)"
        if state == "57014" and "user request" not in str(exc):
            return "(time limit %g s, VELTO_SQL_TIMEOUT)" % settings.timeout
        return super().hint(exc, settings, watchdog_fired)

    def schema_header(self, session):
        (db, user), = self.fetch(session, "SELECT current_database(), current_user")
        return 'PostgreSQL database "%s", as user "%s"' % (db, user)

    def catalog(self, session):
        columns = self.fetch(
            session,
            """
            SELECT c.oid, a.attnum, n.nspname, c.relname,
                   CASE c.relkind WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view'
                        WHEN 'f' THEN 'foreign table' ELSE 'table' END,
                   CASE WHEN c.relkind IN ('r', 'p', 'm') AND c.reltuples >= 0 THEN c.reltuples::bigint END,
                   a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull
            FROM pg_catalog.pg_class c
            JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
            JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
            WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND NOT c.relispartition
              AND n.nspname NOT IN ('pg_catalog', 'information_schema')
              AND n.nspname !~ '^pg_(toast|temp_|toast_temp_)'
              AND has_schema_privilege(n.oid, 'USAGE')
              AND has_column_privilege(c.oid, a.attnum, 'SELECT')
            ORDER BY n.nspname, c.relname, a.attnum
            """,
        )
        # Key columns come as attribute numbers and are named from the rows
        # above: far cheaper than resolving names in the catalog per key.
        constraints = self.fetch(
            session,
            """
            SELECT con.conrelid, con.conname, con.contype, con.conkey, fn.nspname, fc.relname,
                   con.confrelid, con.confkey
            FROM pg_catalog.pg_constraint con
            LEFT JOIN pg_catalog.pg_class fc ON fc.oid = con.confrelid
            LEFT JOIN pg_catalog.pg_namespace fn ON fn.oid = fc.relnamespace
            WHERE con.contype IN ('p', 'f')
            ORDER BY con.conrelid, con.contype DESC, con.conname
            """,
        )
        names = {}
        tables = {}
        for oid, attnum, schema, table, *_rest in columns:
            names[(oid, attnum)] = _rest[2]
            tables[oid] = (schema, table)

        def column_names(oid, numbers):
            return ", ".join(names.get((oid, n), "#%d" % n) for n in (numbers or ()))

        keys = []
        for conrelid, conname, contype, conkey, ref_schema, ref_table, confrelid, confkey in constraints:
            if conrelid not in tables:
                continue  # not a table this user can read
            schema, table = tables[conrelid]
            if contype == "p":
                keys.append((schema, table, conname, "PK", column_names(conrelid, conkey), None, None, None))
            else:
                keys.append((schema, table, conname, "FK", column_names(conrelid, conkey),
                             ref_schema, ref_table, column_names(confrelid, confkey)))
        return [row[2:] for row in columns], keys

    @staticmethod
    def _ident(name: str) -> str:
        return '"' + name.replace('"', '""') + '"'

    def sample_query(self, tables, careful=False):
        parts = []
        for index, table in tables:
            source = "%s.%s AS velto_row" % (self._ident(table.schema), self._ident(table.name))
            if careful:
                # names only the columns this user may read
                values = "array_to_string(ARRAY[%s], ' | ', 'NULL')" % ", ".join(
                    "left(%s::text, %d)" % (self._ident(col.name), SAMPLE_VALUE_CHARS + 1)
                    for col in table.columns[:SAMPLE_COLUMNS]
                )
            else:
                # the row's own text form: the shortest statement to send and
                # plan; a row is cut at a size that bounds what comes back
                values = "left(ROW(velto_row.*)::text, %d)" % SAMPLE_ROW_CHARS
            parts.append("(SELECT %d, %s FROM %s LIMIT %d)" % (index, values, source, SAMPLE_ROWS))
        return " UNION ALL ".join(parts)

    def sample_values(self, text, careful):
        if careful:
            return super().sample_values(text, careful)
        return _record_values(text, SAMPLE_ROW_CHARS)

    def before_sample(self, session):
        cur = session.dbapi.cursor()
        try:
            cur.execute("SAVEPOINT velto_sample")
        finally:
            cur.close()

    def after_sample(self, session, ok):
        cur = session.dbapi.cursor()
        try:
            cur.execute("RELEASE SAVEPOINT velto_sample" if ok else "ROLLBACK TO SAVEPOINT velto_sample")
        finally:
            cur.close()


class _MySQLDialect(_Dialect):
    label = "MySQL/MariaDB"

    def __init__(self, engine) -> None:
        self.engine = engine

    def _variables(self, session, settings):
        dialect = self.engine.dialect
        mariadb = bool(getattr(dialect, "is_mariadb", False))
        version = getattr(dialect, "server_version_info", None) or (0,)
        seconds = max(1, int(math.ceil(settings.timeout)))
        read_only = "0" if settings.allow_writes else "1"
        assignments = []
        if mariadb:
            assignments.append("SESSION tx_read_only = " + read_only)
            assignments.append("SESSION max_statement_time = %g" % settings.timeout)
        else:
            name = "transaction_read_only" if tuple(version) >= (8, 0, 3) else "tx_read_only"
            assignments.append("SESSION %s = %s" % (name, read_only))
            if tuple(version) >= (5, 7, 8):
                assignments.append("SESSION max_execution_time = %d" % int(settings.timeout * 1000))
        assignments.append("SESSION lock_wait_timeout = %d" % seconds)
        assignments.append("SESSION innodb_lock_wait_timeout = %d" % seconds)
        return "SET " + ", ".join(assignments)

    def begin(self, session, settings):
        cur = session.dbapi.cursor()
        try:
            cur.execute(self._variables(session, settings))
            if settings.allow_writes:
                cur.execute("START TRANSACTION")
            else:
                session.xid = "velto-" + uuid.uuid4().hex
                cur.execute("XA START '%s'" % session.xid)
        finally:
            cur.close()

    def end(self, session, settings, commit):
        if session.discard:
            return  # dropping the connection rolls back on the server
        cur = session.dbapi.cursor()
        try:
            xid = getattr(session, "xid", None)
            if xid:
                try:
                    cur.execute("XA END '%s'" % xid)
                except Exception:
                    pass  # already ended, or never started
                cur.execute("XA ROLLBACK '%s'" % xid)
            elif commit:
                cur.execute("COMMIT")
            else:
                cur.execute("ROLLBACK")
        finally:
            cur.close()

    def run(self, session, sql, limit):
        import pymysql.cursors

        # unbuffered: rows are read from the socket as they are asked for
        cur = session.dbapi.cursor(pymysql.cursors.SSCursor)
        cur.execute(sql)
        if cur.description is None:
            rowcount = cur.rowcount
            cur.close()
            return _Result(None, [], False, rowcount)
        columns = [d[0] for d in cur.description]
        rows = list(cur.fetchmany(limit + 1))
        if len(rows) > limit:
            # Reading to the end would cost the whole result, and PyMySQL does
            # exactly that when an unfinished cursor is closed or collected.
            # Detach the cursor from its result, then close the connection:
            # the server stops sending and rolls the XA transaction back.
            result = getattr(cur, "_result", None)
            if result is not None:
                result.unbuffered_active = False
            cur.connection = None
            session.drop()
        else:
            cur.close()
        return _Result(columns, rows[:limit], len(rows) > limit)

    def hint(self, exc, settings, watchdog_fired):
        orig = getattr(exc, "orig", exc)
        code = orig.args[0] if getattr(orig, "args", None) and isinstance(orig.args[0], int) else None
        if code in (1792, 1399):
            return "(the connection is read-only: set VELTO_SQL_ALLOW_WRITES=1 to allow changes)"
        if code in (1969, 3024, 1205, 2013) or "timed out" in str(orig):
            return "(time limit %g s, VELTO_SQL_TIMEOUT)" % settings.timeout
        return super().hint(exc, settings, watchdog_fired)

    def schema_header(self, session):
        (db, user), = self.fetch(session, "SELECT DATABASE(), CURRENT_USER()")
        if db is None:
            return "MySQL/MariaDB server, every database user %s can read" % (user,)
        return 'MySQL/MariaDB database "%s", as user %s' % (db, user)

    # The database named in the URL is the one the model's unqualified names
    # resolve in, so only its tables are listed; without one, every database
    # the account can see except the server's own.
    _WHERE = ("(%s = DATABASE() OR (DATABASE() IS NULL AND %s NOT IN"
              " ('mysql', 'information_schema', 'performance_schema', 'sys')))")

    def catalog(self, session):
        relations = self.fetch(
            session,
            """
            SELECT c.TABLE_SCHEMA, c.TABLE_NAME,
                   CASE WHEN t.TABLE_TYPE = 'VIEW' THEN 'view' ELSE 'table' END,
                   t.TABLE_ROWS, c.COLUMN_NAME, c.COLUMN_TYPE, c.IS_NULLABLE = 'NO'
            FROM information_schema.COLUMNS c
            JOIN information_schema.TABLES t
              ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME
            WHERE %s
            ORDER BY c.TABLE_SCHEMA, c.TABLE_NAME, c.ORDINAL_POSITION
            """ % (self._WHERE % ("c.TABLE_SCHEMA", "c.TABLE_SCHEMA")),
        )
        keys = self.fetch(
            session,
            """
            SELECT k.TABLE_SCHEMA, k.TABLE_NAME, k.CONSTRAINT_NAME,
                   CASE WHEN k.CONSTRAINT_NAME = 'PRIMARY' THEN 'PK' ELSE 'FK' END,
                   k.COLUMN_NAME, k.REFERENCED_TABLE_SCHEMA, k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME
            FROM information_schema.KEY_COLUMN_USAGE k
            WHERE %s
              AND (k.CONSTRAINT_NAME = 'PRIMARY' OR k.REFERENCED_TABLE_NAME IS NOT NULL)
            ORDER BY k.TABLE_SCHEMA, k.TABLE_NAME, k.CONSTRAINT_NAME = 'PRIMARY' DESC,
                     k.CONSTRAINT_NAME, k.ORDINAL_POSITION
            """ % (self._WHERE % ("k.TABLE_SCHEMA", "k.TABLE_SCHEMA")),
        )
        return relations, keys

    @staticmethod
    def _ident(name: str) -> str:
        return "`" + name.replace("`", "``") + "`"

    def sample_query(self, tables, careful=False):
        parts = []
        for index, table in tables:
            values = []
            for col in table.columns[:SAMPLE_COLUMNS]:
                ident = self._ident(col.name)
                lowered = col.type.lower()
                if any(word in lowered for word in ("blob", "binary", "geometry", "point", "polygon", "linestring")):
                    expr = "CONCAT('0x', LEFT(HEX(%s), %d))" % (ident, SAMPLE_VALUE_CHARS)
                else:
                    expr = "CONVERT(LEFT(%s, %d) USING utf8mb4)" % (ident, SAMPLE_VALUE_CHARS + 1)
                values.append("COALESCE(%s, 'NULL')" % expr)
            parts.append(
                "(SELECT %d, CONCAT_WS(' | ', %s) FROM %s.%s LIMIT %d)"
                % (index, ", ".join(values), self._ident(table.schema), self._ident(table.name), SAMPLE_ROWS)
            )
        return " UNION ALL ".join(parts)


class _MSSQLDialect(_Dialect):
    label = "MS SQL Server"

    def begin(self, session, settings):
        cur = session.dbapi.cursor()
        try:
            cur.execute(
                "SET LOCK_TIMEOUT %d; SET IMPLICIT_TRANSACTIONS %s"
                % (int(settings.timeout * 1000), "OFF" if settings.allow_writes else "ON")
            )
        finally:
            cur.close()

    def end(self, session, settings, commit):
        if commit:
            session.dbapi.commit()
        else:
            # pymssql's rollback ends every open transaction level
            session.dbapi.rollback()

    @staticmethod
    def _cancel(session):
        # not offered to the watchdog: pymssql's own query timeout is the
        # backstop there, and its cancel is not meant for other threads
        inner = getattr(session.dbapi, "_conn", None)
        return getattr(inner, "cancel", None)

    def run(self, session, sql, limit):
        cur = session.dbapi.cursor()
        cur.execute(sql)
        if cur.description is None:
            return _Result(None, [], False, cur.rowcount)
        columns = [d[0] for d in cur.description]
        rows = list(cur.fetchmany(limit + 1))
        if len(rows) > limit:
            cancel = self._cancel(session)
            try:
                if cancel is not None:
                    cancel()
            except Exception:
                session.discard = True
        return _Result(columns, rows[:limit], len(rows) > limit)

    def schema_header(self, session):
        (db, user), = self.fetch(session, "SELECT DB_NAME(), SUSER_SNAME()")
        return 'MS SQL Server database "%s", as login %s' % (db, user)

    def catalog(self, session):
        relations = self.fetch(
            session,
            """
            SELECT c.TABLE_SCHEMA, c.TABLE_NAME,
                   CASE WHEN t.TABLE_TYPE = 'VIEW' THEN 'view' ELSE 'table' END,
                   NULL,
                   c.COLUMN_NAME,
                   c.DATA_TYPE + CASE
                       WHEN c.CHARACTER_MAXIMUM_LENGTH = -1 THEN '(max)'
                       WHEN c.CHARACTER_MAXIMUM_LENGTH IS NOT NULL
                            THEN '(' + CAST(c.CHARACTER_MAXIMUM_LENGTH AS VARCHAR(12)) + ')'
                       WHEN c.DATA_TYPE IN ('decimal', 'numeric')
                            THEN '(' + CAST(c.NUMERIC_PRECISION AS VARCHAR(4)) + ','
                                 + CAST(c.NUMERIC_SCALE AS VARCHAR(4)) + ')'
                       ELSE '' END,
                   CASE WHEN c.IS_NULLABLE = 'NO' THEN 1 ELSE 0 END
            FROM INFORMATION_SCHEMA.COLUMNS c
            JOIN INFORMATION_SCHEMA.TABLES t
              ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME
            WHERE t.TABLE_SCHEMA NOT IN ('sys', 'INFORMATION_SCHEMA')
            ORDER BY c.TABLE_SCHEMA, c.TABLE_NAME, c.ORDINAL_POSITION
            """,
        )
        keys = self.fetch(
            session,
            """
            SELECT tc.TABLE_SCHEMA, tc.TABLE_NAME, tc.CONSTRAINT_NAME, 'PK', k.COLUMN_NAME,
                   NULL, NULL, NULL, 0, k.ORDINAL_POSITION
            FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc
            JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE k
              ON k.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA AND k.CONSTRAINT_NAME = tc.CONSTRAINT_NAME
             AND k.TABLE_NAME = tc.TABLE_NAME
            WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY'
            UNION ALL
            SELECT OBJECT_SCHEMA_NAME(f.parent_object_id), OBJECT_NAME(f.parent_object_id),
                   OBJECT_NAME(f.constraint_object_id), 'FK', COL_NAME(f.parent_object_id, f.parent_column_id),
                   OBJECT_SCHEMA_NAME(f.referenced_object_id), OBJECT_NAME(f.referenced_object_id),
                   COL_NAME(f.referenced_object_id, f.referenced_column_id), 1, f.constraint_column_id
            FROM sys.foreign_key_columns f
            ORDER BY 1, 2, 9, 3, 10
            """,
        )
        return relations, [row[:8] for row in keys]

    @staticmethod
    def _ident(name: str) -> str:
        return "[" + name.replace("]", "]]") + "]"

    def sample_query(self, tables, careful=False):
        parts = []
        for index, table in tables:
            values = []
            for col in table.columns[:SAMPLE_COLUMNS]:
                ident = self._ident(col.name)
                lowered = col.type.lower()
                if lowered.startswith(("binary", "varbinary", "image", "timestamp", "rowversion")):
                    expr = "CONVERT(VARCHAR(MAX), CONVERT(VARBINARY(MAX), %s), 1)" % ident
                elif lowered.startswith(("geography", "geometry", "hierarchyid")):
                    expr = "%s.ToString()" % ident
                else:
                    expr = "CONVERT(NVARCHAR(MAX), %s)" % ident
                values.append("COALESCE(LEFT(%s, %d), N'NULL')" % (expr, SAMPLE_VALUE_CHARS + 1))
            joined = " + N' | ' + ".join(values) if values else "N''"
            parts.append(
                "SELECT TOP %d %d AS i, %s AS v FROM %s.%s"
                % (SAMPLE_ROWS, index, joined, self._ident(table.schema), self._ident(table.name))
            )
        return " UNION ALL ".join(parts)

    def before_sample(self, session):
        cur = session.dbapi.cursor()
        try:
            cur.execute("SAVE TRANSACTION velto_sample")
        finally:
            cur.close()

    def after_sample(self, session, ok):
        if not ok:
            cur = session.dbapi.cursor()
            try:
                cur.execute("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION velto_sample")
            finally:
                cur.close()


def _dialect_for(kind: str, engine) -> _Dialect:
    if kind == "postgresql":
        return _PostgresDialect()
    if kind == "mysql":
        return _MySQLDialect(engine)
    return _MSSQLDialect()


def _with_session(kind: str, work: Callable[[_Dialect, _Session, _Settings], str]) -> str:
    """Runs `work` on a connection in a transaction that is rolled back (or,
    with writes allowed, committed), turning every failure into an error line."""
    backend = _BACKENDS[kind]
    secrets: List[str] = []
    settings = None
    session = None
    dialect = None
    failure: Optional[BaseException] = None
    try:
        settings = _Settings()
        engine = _engine(backend, settings, secrets)
        session = _Session(engine)
        dialect = _dialect_for(kind, engine)
        session.settings_again = lambda: dialect.begin(session, settings)
        session.cancel = dialect.cancel_function(session)
        session.backstop = settings.backstop
        dialect.begin(session, settings)
        text = work(dialect, session, settings)
        if session.watchdog_fired:
            raise _UserError("the statement was cancelled by the time limit")
        dialect.end(session, settings, commit=settings.allow_writes)
        return text
    except BaseException as exc:
        if not isinstance(exc, Exception):
            raise  # KeyboardInterrupt and friends belong to the host
        failure = exc
        hint = ""
        if dialect is not None and settings is not None:
            try:
                hint = dialect.hint(exc, settings, bool(session and session.watchdog_fired))
            except Exception:
                hint = ""
        if session is not None and dialect is not None and not session.discard:
            try:
                dialect.end(session, settings, commit=False)
            except Exception:
                session.discard = True
        return _error_text(exc, secrets, hint)
    finally:
        if session is not None:
            session.close(failure)


def _run_query(kind: str, sql_query: Any) -> str:
    if not isinstance(sql_query, str):
        return "Error: sql_query must be a string of SQL, not %s" % type(sql_query).__name__
    if not sql_query.strip():
        return "Error: sql_query is empty; send one SQL statement"

    def work(dialect: _Dialect, session: _Session, settings: _Settings) -> str:
        result = dialect.run(session, sql_query, settings.max_rows)
        if result.columns is None:
            return _done_text(result.rowcount)
        return _table_text(result.columns, result.rows, result.more, settings)

    return _with_session(kind, work)


# --------------------------------------------------------------------------
# schema text


class _Column:
    __slots__ = ("name", "type", "not_null")

    def __init__(self, name: str, type_: str, not_null: bool) -> None:
        self.name = name
        self.type = type_
        self.not_null = not_null


class _Relation:
    def __init__(self, schema: str, name: str, kind: str, rows: Optional[int]) -> None:
        self.schema = schema
        self.name = name
        self.kind = kind
        self.rows = rows
        self.columns: List[_Column] = []
        self.primary_key: Optional[str] = None
        self.foreign_keys: List[str] = []
        self.samples: List[str] = []
        self._structure: Optional[str] = None

    @property
    def full_name(self) -> str:
        return "%s.%s" % (self.schema, self.name)

    def structure(self) -> str:
        if self._structure is None:
            self._structure = self._make_structure()
        return self._structure

    def _make_structure(self) -> str:
        head = "%s %s" % (self.kind.upper(), self.full_name)
        if self.rows is not None and self.rows >= 0:
            head += " (~%s row%s)" % (format(int(self.rows), ","), "" if self.rows == 1 else "s")
        lines = [head]
        lines.append(
            "  columns: " + ", ".join(
                "%s %s%s" % (c.name, c.type, " NOT NULL" if c.not_null else "") for c in self.columns
            )
        )
        if self.primary_key:
            lines.append("  primary key: " + self.primary_key)
        for fk in self.foreign_keys:
            lines.append("  foreign key: " + fk)
        return "\n".join(lines) + "\n"

    def sample_text(self) -> str:
        if not self.samples:
            return ""
        return "  sample rows:\n" + "".join("    %s\n" % row for row in self.samples)


def _text(value: Any) -> str:
    if type(value) is str:
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    return "" if value is None else str(value)


def _relations(relation_rows: Sequence[Tuple], key_rows: Sequence[Tuple]) -> List[_Relation]:
    relations: Dict[Tuple[str, str], _Relation] = {}
    order: List[_Relation] = []
    rel = None
    # rows come ordered by relation, so a new relation starts where the name changes
    for schema, name, kind, rows, column, type_, not_null in relation_rows:
        if rel is None or name != last_name or schema != last_schema:
            last_schema, last_name = schema, name
            key = (_text(schema), _text(name))
            rel = relations.get(key)
            if rel is None:
                rel = _Relation(key[0], key[1], _text(kind), int(rows) if rows is not None else None)
                relations[key] = rel
                order.append(rel)
        if type(column) is not str or type(type_) is not str:
            column, type_ = _text(column), _text(type_)
        rel.columns.append(_Column(column, type_, bool(not_null)))

    grouped: Dict[Tuple[str, str, str], List[Tuple]] = {}
    group_order: List[Tuple[str, str, str]] = []
    for row in key_rows:
        gkey = (_text(row[0]), _text(row[1]), _text(row[2]))
        if gkey not in grouped:
            grouped[gkey] = []
            group_order.append(gkey)
        grouped[gkey].append(row)
    for gkey in group_order:
        rel = relations.get(gkey[:2])
        if rel is None:
            continue
        rows = grouped[gkey]
        kind = _text(rows[0][3])
        columns = ", ".join(_text(r[4]) for r in rows)
        if kind == "PK":
            rel.primary_key = columns
        else:
            ref_columns = ", ".join(_text(r[7]) for r in rows)
            rel.foreign_keys.append(
                "%s -> %s.%s (%s)" % (columns, _text(rows[0][5]), _text(rows[0][6]), ref_columns)
            )
    return order


def _read_samples(dialect: _Dialect, session: _Session, tables: List[_Relation]) -> None:
    """Sample rows for many tables in few statements: one UNION ALL per batch,
    each value cut short by the server so that wide rows cost little."""
    # Views and foreign tables can cost anything to read; tables cost three rows.
    indexed = [(i, t) for i, t in enumerate(tables) if t.kind in ("table", "materialized view") and t.columns]
    for start in range(0, len(indexed), SAMPLE_TABLES_PER_QUERY):
        batch = indexed[start: start + SAMPLE_TABLES_PER_QUERY]
        try:
            _sample_batch(dialect, session, tables, batch)
        except Exception as exc:
            if session.discard or _timed_out(exc):
                continue  # retrying table by table could take the limit a hundred times
            # one unreadable table (row security that fails, say) should not
            # cost the others their samples
            for one in batch:
                try:
                    _sample_batch(dialect, session, tables, [one], careful=True)
                except Exception:
                    pass


def _timed_out(exc: BaseException) -> bool:
    if _sqlstate(exc) == "57014":
        return True
    args = getattr(exc, "args", ())
    return bool(args) and args[0] in (1969, 3024, 2013)


def _sample_batch(dialect, session, tables, batch, careful=False) -> None:
    dialect.before_sample(session)
    try:
        rows = dialect.fetch(session, dialect.sample_query(batch, careful))
    except Exception:
        dialect.after_sample(session, False)
        raise
    dialect.after_sample(session, True)
    for index, text in rows:
        shown = []
        for value in dialect.sample_values(_text(text), careful)[:SAMPLE_COLUMNS]:
            if value is None:
                shown.append("NULL")
                continue
            if "\n" in value or "\r" in value or "\t" in value:
                value = value.replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t")
            if len(value) > SAMPLE_VALUE_CHARS:
                value = value[: SAMPLE_VALUE_CHARS - 1] + ELLIPSIS
            shown.append(value)
        table = tables[int(index)]
        if len(table.columns) > SAMPLE_COLUMNS:
            shown.append(ELLIPSIS)
        table.samples.append(" | ".join(shown))


# A field of PostgreSQL's row text "(1,,"a ""b""",x)": quoted (quotes and
# backslashes doubled inside), or bare, where empty means NULL. Each match
# takes one field and the comma after it.
_RECORD_FIELD = re.compile(r'(?:(")((?:[^"\\]|""|\\.)*)"?|([^,]*))(?:,|$)', re.S)
_RECORD_UNESCAPE = re.compile(r'""|\\(.)', re.S)


def _unescape(match) -> str:
    return match.group(1) or '"'


def _record_values(text: str, cut_at: int) -> List[Optional[str]]:
    if not text.startswith("("):
        return [text]
    cut = len(text) >= cut_at
    inner = text[1:] if cut else text[1:-1]
    if '"' not in inner:
        values: List[Optional[str]] = [v or None for v in inner.split(",")]
    else:
        fields = _RECORD_FIELD.findall(inner)
        if fields and fields[-1] == ("", "", "") and not inner.endswith(","):
            fields.pop()  # the empty match at the very end, not a field
        values = [
            (_RECORD_UNESCAPE.sub(_unescape, q) if ("\\" in q or '""' in q) else q) if mark else (b or None)
            for mark, q, b in fields
        ]
    if cut and values and values[-1] is not None:
        values[-1] += ELLIPSIS  # the server cut the row here
    return values


def _schema_text(header: str, relations: List[_Relation], budget: int,
                 sampler: Callable[[List[_Relation]], None]) -> str:
    tables = sum(1 for r in relations if r.kind != "view")
    views = len(relations) - tables
    intro = (
        "%s: %d table%s, %d view%s. Columns are nullable unless marked NOT NULL; "
        "row counts are estimates.\n\n" % (header, tables, "" if tables == 1 else "s", views, "" if views == 1 else "s")
    )
    if not relations:
        return intro + "No tables or views that this user can read."
    # Structure first, in order, as far as it goes; then sample rows for the
    # tables shown, as far as they go; a closing note names what was left out.
    reserve = min(2000, budget // 5)
    used = len(intro)
    shown: List[_Relation] = []
    left_out: List[_Relation] = []
    for rel in relations:
        size = len(rel.structure())
        if not left_out and used + size <= budget - reserve:
            shown.append(rel)
            used += size
        else:
            left_out.append(rel)

    sampler(shown)
    no_samples = 0
    for rel in shown:
        size = len(rel.sample_text())
        if not size:
            continue
        if not no_samples and used + size <= budget - reserve:
            used += size
        else:
            rel.samples = []
            no_samples += 1

    closing = ""
    if no_samples:
        closing = "Sample rows left out for %d tables to stay within the size budget.\n" % no_samples
    if left_out:
        head = "\nLeft out to stay within %d characters: %d of %d tables and views: " % (
            budget, len(left_out), len(relations))
        names: List[str] = []
        for count, rel in enumerate(left_out):
            rest = len(left_out) - count - 1
            candidate = ", ".join(names + [rel.full_name]) + (", and %d more" % rest if rest else "")
            if used + len(head) + len(candidate) + 2 + len(closing) > budget:
                break
            names.append(rel.full_name)
        missing = len(left_out) - len(names)
        listed = ", ".join(names) + ((", and %d more" if names else "%d more") % missing if missing else "")
        closing = head + listed + ".\n" + closing

    parts = [intro]
    for rel in shown:
        parts.append(rel.structure())
        parts.append(rel.sample_text())
    parts.append(closing)
    return "".join(parts).rstrip("\n")


def _read_schema(kind: str) -> str:
    def work(dialect: _Dialect, session: _Session, settings: _Settings) -> str:
        header = dialect.schema_header(session)
        relation_rows, key_rows = dialect.catalog(session)
        relations = _relations(relation_rows, key_rows)
        return _schema_text(
            header, relations, settings.schema_max_chars,
            lambda shown: _read_samples(dialect, session, shown),
        )

    return _with_session(kind, work)


# --------------------------------------------------------------------------
# what the agent calls


def get_mysql_database_schema() -> str:
    """Tables and views of the MySQL/MariaDB database in VELTO_MYSQL_URL, with
    columns, keys and a few sample rows."""
    return _read_schema("mysql")


def get_pgdb_schema() -> str:
    """Tables and views of the PostgreSQL database in VELTO_POSTGRES_URL, with
    columns, keys and a few sample rows."""
    return _read_schema("postgresql")


def get_mssql_db_schema() -> str:
    """Tables and views of the MS SQL Server database in VELTO_MSSQL_URL, with
    columns, keys and a few sample rows."""
    return _read_schema("mssql")


def execute_mysql_query(sql_query: str) -> str:
    """Runs one statement on the MySQL/MariaDB database; returns its rows as text."""
    return _run_query("mysql", sql_query)


def execute_pgdb_query(sql_query: str) -> str:
    """Runs one statement on the PostgreSQL database; returns its rows as text."""
    return _run_query("postgresql", sql_query)


def execute_mssql_query(sql_query: str) -> str:
    """Runs one statement on the MS SQL Server database; returns its rows as text."""
    return _run_query("mssql", sql_query)
