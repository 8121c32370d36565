"""PostgreSQL, through psycopg 3.

Read-only: each call is one transaction begun READ ONLY and rolled back;
the model's statement goes through the extended protocol, which takes
exactly one statement. A statement can still end the transaction itself
(COMMIT, or PREPARE TRANSACTION, which would keep the call's transaction
and its locks past the call, even across a restart): after one that did,
what it prepared is found and rolled back.

Time limits: statement_timeout, lock_timeout and the idle-in-transaction
timeout are the session's defaults, given at connect (libpq's options), so
no call spends a statement on them and RESET ALL puts them back; the
watchdog cancels, then ends the backend from a second connection with
pg_terminate_backend, which an ordinary account may do to its own sessions.

Session state: after a rollback of a read-only call, what a rollback does
not undo (prepared statements, session advisory locks, even those a failing
statement took) goes in the rollback's own round trip; when writes are
allowed, or the statement ended the transaction, the pieces of DISCARD ALL
(which itself cannot share a string, while its pieces can) go there too.
psycopg's own automatic prepared statements are turned off on our
connections, since DEALLOCATE ALL removes them behind its back.

Results: a query is read through a cursor (DECLARE ... FETCH), so the server
makes only the rows fetched; anything a cursor cannot hold (SHOW, EXPLAIN,
RETURNING, CALL) runs as it is, its rows read whole. Values come as the
server's own text, as psql prints them.

Round trips of a one-row query: BEGIN, DECLARE, FETCH, and the rollback with
the reset.
"""

from __future__ import annotations

import re
import time
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Tuple

from .base import Dialect
from .loading import BOOLEAN, DATE, INTEGER, NUMBER, TEXT
from .results import Collector, Result, collect, collector_for
from .samples import SAMPLE_COLUMNS, SAMPLE_ROW_CHARS, SAMPLE_ROWS, SAMPLE_VALUE_CHARS, record_values
from .shared import (FOREIGN, NO_DATABASE, OTHER, QUIET, READER, READER_PASSWORD, REFUSED, UNREACHABLE, SqlError,
                     shut_down, sql_string)
from .value_lists import MAX_VALUES, VALUE_CHARS, limited_union
from .watchdog import GRACE, Stopper

if TYPE_CHECKING:
    from .catalog import Column, Relation
    from .export import Export
    from .pool import Target
    from .session import Session
    from .settings import SqlSettings

# The server's words for a missing table or column.
_UNKNOWN_TABLE = re.compile(r'relation "(.+)" does not exist$')
_UNKNOWN_COLUMN = re.compile(r'column (.+?)(?: of relation ".+")? does not exist$')
CURSOR = b"velto_rows"
DECLARE = b"DECLARE " + CURSOR + b" NO SCROLL CURSOR FOR "
FETCH = "FETCH FORWARD %d FROM " + CURSOR.decode()
# DISCARD ALL in pieces, which (unlike DISCARD ALL) may share a string with
# the rollback or commit before them.
RESET = ("; CLOSE ALL; SET SESSION AUTHORIZATION DEFAULT; RESET ALL; DEALLOCATE ALL; UNLISTEN *;"
         " SELECT pg_catalog.pg_advisory_unlock_all(); DISCARD PLANS; DISCARD TEMP; DISCARD SEQUENCES")
# After a rollback of a read-only transaction whose one statement did not
# end it, only what a rollback does not undo is left: prepared statements and
# session advisory locks. Settings, SET ROLE and SESSION AUTHORIZATION,
# LISTEN, cursors and temporary objects made in the transaction go with it.
ROLLBACK_RESET = "ROLLBACK; DEALLOCATE ALL; SELECT pg_catalog.pg_advisory_unlock_all()"
STOP_CONNECT_TIMEOUT = 2
# What libpq puts around the reason a connect failed.
_LIBPQ_PREFIX = re.compile(r'^connection failed: (?:connection to server (?:at|on) .*? failed: )?')
_LIBPQ_HINT = re.compile(r"\s*Is the server running (?:on that host|locally) and accepting .*$")
# What a failed connect means, from libpq's words (a connect failure carries
# no SQLSTATE). The server's own words, after "FATAL:", are in its language
# (lc_messages): what is not recognised is reported as it is.
CONNECT_FAILURES = (
    (QUIET, ("timeout expired",)),
    (FOREIGN, ("SSL negotiation", "expected authentication request", "invalid response")),
    (REFUSED, ("password authentication failed", "no pg_hba.conf entry", "authentication failed", 'role "',
               "no password supplied", "pg_hba.conf rejects")),
    (NO_DATABASE, ('database "', "permission denied for database")),
    (UNREACHABLE, ("Connection refused", "could not translate host name", "No route to host",
                   "Network is unreachable", "No such file or directory", "Connection timed out")),
)
SERVER_ROLES = {
    "pg_execute_server_program": "member of pg_execute_server_program (COPY ... TO PROGRAM runs programs on the"
                                 " database server)",
    "pg_read_server_files": "member of pg_read_server_files (COPY FROM a file and pg_read_file read any file the"
                            " server can)",
    "pg_write_server_files": "member of pg_write_server_files (COPY TO a file writes files on the server)",
}
PRIVILEGES = """
SELECT s.rolname, s.rolsuper, s.rolcreaterole,
       ARRAY(SELECT r.rolname::text || CASE WHEN r.rolsuper THEN ' superuser' ELSE '' END
             FROM pg_catalog.pg_roles r
             WHERE r.oid <> s.oid AND pg_catalog.pg_has_role(s.oid, r.oid, 'MEMBER')
               AND (r.rolsuper OR r.rolname IN ('pg_execute_server_program', 'pg_read_server_files',
                                               'pg_write_server_files'))
             ORDER BY 1)
FROM pg_catalog.pg_roles s WHERE s.rolname = session_user
"""


class PostgreSQL(Dialect):
    name = "postgresql"
    label = "PostgreSQL"
    prompt_name = "PostgreSQL"
    variable = "VELTO_POSTGRES_URL"
    example_url = "postgresql+psycopg://user:password@host:5432/dbname"
    backend_names = ("postgresql",)
    default_drivers = {"postgresql": "postgresql+psycopg", "postgres": "postgresql+psycopg"}
    driver = "psycopg"
    read_only_mechanism = "read-only transaction, rolled back"
    write_probes = ("CREATE TEMP TABLE velto_check_probe (id int)",)

    # -- connecting -----------------------------------------------------------

    def connect_args(self, settings: "SqlSettings") -> Dict[str, Any]:
        return {
            "connect_timeout": settings.connect_timeout,
            "application_name": "velto_ai_sdk",
            # The limits are the session's defaults, given at connect: RESET
            # ALL puts them back, and no call spends a statement on them.
            "options": _session_defaults(settings),
            "autocommit": True,  # the transactions are ours: begun, and ended with the reset, in our statements
            "prepare_threshold": None,
            # a peer that vanished is noticed; a frozen one is the watchdog's
            "keepalives": 1, "keepalives_idle": 30, "keepalives_interval": 10, "keepalives_count": 3,
            "tcp_user_timeout": 60000,
        }

    def socket_fd(self, dbapi: Any) -> Optional[int]:
        return int(dbapi.pgconn.socket)

    def is_alive(self, dbapi: Any) -> bool:
        return not dbapi.closed and not dbapi.broken and super().is_alive(dbapi)

    def stopper(self, session: "Session") -> Stopper:
        return _Stopper(session)

    def connect_failure(self, exc: BaseException) -> str:
        orig = getattr(exc, "orig", None) or exc
        if getattr(orig, "sqlstate", None):
            return OTHER  # the server answered a statement: connecting went well
        text = str(orig)
        return next((kind for kind, words in CONNECT_FAILURES if any(word in text for word in words)), OTHER)

    def connect_reason(self, message: str) -> str:
        return _LIBPQ_HINT.sub("", _LIBPQ_PREFIX.sub("", message)).strip()

    # -- a call -----------------------------------------------------------------

    def begin(self, session: "Session") -> None:
        session.execute("BEGIN" if session.settings.allow_writes else "BEGIN READ ONLY")
        session.state["began"] = time.monotonic()

    def end(self, session: "Session", commit: bool) -> None:
        if commit:
            session.execute("COMMIT" + RESET)
        elif session.settings.allow_writes or session.state.get("ended"):
            session.execute("ROLLBACK" + RESET)
        else:
            session.execute(ROLLBACK_RESET)

    def run_query(self, session: "Session", sql: str, export: Optional["Export"] = None) -> Result:
        import psycopg

        collector = collector_for(session, export)
        statement = sql.encode("utf-8")
        try:
            # a server-side cursor: the server makes only the rows fetched;
            # binary=True takes the extended protocol, which takes exactly one
            # statement ("SELECT 1; DROP ..." is refused whole)
            session.execute(DECLARE + statement, binary=True)
        except psycopg.Error as exc:
            state = exc.sqlstate or ""
            if session.discard or not state or state.startswith(("57", "08", "25", "53")):
                raise
            # not a query a cursor can hold (SHOW, EXPLAIN, writes, RETURNING,
            # CALL) or a mistake: run it as it is, in a fresh transaction, so
            # that the model sees its real result or error
            return self._run_plain(session, statement, collector)
        return collect(self._batches(session, collector), collector, session)

    def _batches(self, session: "Session", collector: Collector):
        """The cursor's rows, a batch per round trip, sized by the collector."""
        while True:
            size = collector.next_batch()
            if not size:
                return
            with session.statement(FETCH % size, seconds=collector.round_trip_seconds()) as cur:
                rows = server_text_rows(cur)
                description = cur.description
            yield description, rows, size

    def _run_plain(self, session: "Session", statement: bytes, collector: Collector) -> Result:
        from psycopg import pq

        connection = session.dbapi
        cur = connection.cursor()
        try:
            # Such statements' rows come whole. The SELECT takes the new
            # transaction's first snapshot, after which its read-only mode can
            # no longer be changed (SET TRANSACTION READ WRITE is refused).
            with session.guarded(), connection.pipeline():
                connection.execute("ROLLBACK")
                connection.execute("BEGIN" if session.settings.allow_writes else "BEGIN READ ONLY")
                connection.execute("SELECT 1")
                cur.execute(statement)
            if connection.info.transaction_status == pq.TransactionStatus.IDLE:
                session.state["ended"] = True
                self._undo_prepared(session)
            if cur.description is None:
                return Result(None, [], rowcount=cur.rowcount)
            return collect(server_text_batches(cur, collector), collector, session)
        finally:
            cur.close()

    def _undo_prepared(self, session: "Session") -> None:
        """The statement ended the call's transaction; if it prepared it
        (PREPARE TRANSACTION), the prepared transaction would keep its locks
        and hold back VACUUM after the call, even across a restart."""
        from psycopg import sql

        seconds = time.monotonic() - session.state["began"] + 1.0
        gids = session.fetch(
            "SELECT gid FROM pg_catalog.pg_prepared_xacts WHERE database = current_database()"
            " AND owner = current_user AND prepared >= now() - make_interval(secs => %.3f)" % seconds)
        for (gid,) in gids:
            session.execute(sql.SQL("ROLLBACK PREPARED {}").format(sql.Literal(gid)))
        if gids:
            raise SqlError("PREPARE TRANSACTION is not allowed here; the prepared transaction was rolled back")

    def column_kinds(self, description: Sequence[Any]) -> List[str]:
        return [_KINDS.get(column.type_code, TEXT) for column in description]

    def is_time_limit(self, exc: BaseException) -> bool:
        exc = getattr(exc, "orig", exc)
        return getattr(exc, "sqlstate", None) == "57014" and "user request" not in str(exc)

    def is_read_only_refusal(self, exc: BaseException) -> bool:
        return getattr(getattr(exc, "orig", exc), "sqlstate", None) == "25006"

    def unknown_name(self, exc: BaseException) -> Optional[Tuple[str, Optional[str], str]]:
        exc = getattr(exc, "orig", exc)
        state = getattr(exc, "sqlstate", None)
        message = getattr(getattr(exc, "diag", None), "message_primary", None) or ""
        if state == "42P01":
            found = _UNKNOWN_TABLE.match(message)
            if found:
                schema, _, name = found.group(1).rpartition(".")
                return "table", schema or None, name
        elif state == "42703":
            found = _UNKNOWN_COLUMN.match(message)
            if found:
                return "column", None, found.group(1).rpartition(".")[2].strip('"')
        return None

    # folded to lower case unless quoted
    plain_name = re.compile(r"[a-z_][a-z0-9_$]*")

    def quoted(self, name: str) -> str:
        return _ident(name)

    def default_schema(self, target: "Target") -> Optional[str]:
        return "public"

    # -- the account ------------------------------------------------------------

    def read_privileges(self, session: "Session") -> Tuple[str, List[str]]:
        (account, superuser, createrole, roles), = session.fetch(PRIVILEGES)
        if superuser:
            return account, ["superuser (COPY ... TO PROGRAM runs programs on the database server; COPY and"
                             " pg_read_file read and write its files)"]
        found = []
        for role in roles:
            name, _, kind = role.partition(" ")
            found.append("member of the superuser role %s (SET ROLE %s gives its powers)" % (name, name)
                         if kind else SERVER_ROLES[name])
        if createrole and session.dbapi.info.server_version < 160000:
            found.append("CREATEROLE (before PostgreSQL 16 it can grant itself pg_execute_server_program)")
        return account, found

    def read_only_login(self, database: Optional[str]) -> str:
        database = '"%s"' % (database or "your_database").replace('"', '""')
        return ("CREATE ROLE {r} LOGIN PASSWORD '{p}'; GRANT CONNECT ON DATABASE {d} TO {r}; "
                "GRANT USAGE ON SCHEMA public TO {r}; GRANT SELECT ON ALL TABLES IN SCHEMA public TO {r}; "
                "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO {r}; (run as the owner of"
                " the tables, for each schema to be read)".format(r=READER, p=READER_PASSWORD, d=database))

    def server_version(self, session: "Session") -> str:
        return "PostgreSQL " + (session.dbapi.info.parameter_status("server_version") or "?")

    # -- the schema -------------------------------------------------------------

    def schema_header(self, session: "Session") -> str:
        (db, user), = session.fetch("SELECT current_database(), current_user")
        return 'PostgreSQL database "%s", as user "%s"' % (db, user)

    def catalog(self, session: "Session") -> Tuple[List[Tuple], List[Tuple]]:
        columns = session.fetch(
            """
            SELECT c.oid, a.attnum, n.nspname, c.relname,
                   CASE c.relkind WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view'
                        WHEN 'f' THEN 'foreign table' ELSE 'table' END,
                   CASE WHEN c.relkind IN ('r', 'p', 'm') AND c.reltuples >= 0 THEN c.reltuples::bigint END,
                   a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
                   NULL::text, NULL::text  -- the comments, filled in below where there are any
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
        constraints = session.fetch(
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
        for oid, attnum, schema, table, _kind, _rows, column, *_rest in columns:
            names[(oid, attnum)] = column
            tables[oid] = (schema, table)

        keys = []
        for conrelid, conname, contype, conkey, ref_schema, ref_table, confrelid, confkey in constraints:
            if conrelid not in tables:
                continue  # not a table this user can read
            schema, table = tables[conrelid]
            for number, referenced in zip(conkey or (), confkey or [None] * len(conkey or ())):
                column = names.get((conrelid, number), "#%d" % number)
                if contype == "p":
                    keys.append((schema, table, conname, "PK", column, None, None, None))
                else:
                    keys.append((schema, table, conname, "FK", column, ref_schema, ref_table,
                                 names.get((confrelid, referenced), "#%d" % referenced)))
        # COMMENT ON, of tables (0) and columns, of the database's own
        # relations only (the server's catalogs have comments too): usually
        # few, so looked up apart rather than joined to every column
        comments = {(oid, number): text for oid, number, text in session.fetch(
            "SELECT objoid, objsubid, description FROM pg_catalog.pg_description"
            " WHERE classoid = 'pg_catalog.pg_class'::regclass AND objoid >= 16384")}
        if not comments:
            return [row[2:] for row in columns], keys
        return [row[2:-2] + (comments.get((row[0], 0)), comments.get((row[0], row[1]))) for row in columns], keys

    def columns_query(self, schema: str, table: str) -> str:
        return ("SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE table_schema = %s"
                " AND table_name = %s ORDER BY ordinal_position" % (sql_string(schema), sql_string(table)))

    def tables_query(self, schema: Optional[str]) -> str:
        return ("SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE table_schema NOT IN"
                " ('pg_catalog', 'information_schema') AND table_name ILIKE '%word%' ORDER BY 1, 2")

    def text_like(self, column: "Column") -> bool:
        return _TEXT_TYPE.match(column.type) is not None

    def value_statistics(self, session: "Session", tables: Sequence["Relation"],
                         deadline: float) -> Dict[int, Dict[str, Optional[List[str]]]]:
        """pg_stats' most common values, when they are all the values the
        column held when last analyzed, and the labels of enum types."""
        rows = self.fetch_within(session, VALUE_STATISTICS, deadline - time.monotonic(), (
            list(range(len(tables))), [table.schema for table in tables], [table.name for table in tables]))
        found: Dict[int, Dict[str, Optional[List[str]]]] = {}
        for index, column, labels, distinct, common, tuples in rows:
            if labels is not None:
                found.setdefault(index, {})[column] = labels if len(labels) <= MAX_VALUES else None
                continue
            # a negative count is a share of the rows
            count = distinct if distinct >= 0 else -distinct * max(tuples, 0)
            if 0 < count <= MAX_VALUES and common is not None and len(common) >= round(count):
                values = common
            elif distinct == -1 or count > MAX_VALUES:
                values = None  # unique, or too many
            else:
                continue  # the statistics do not hold them all
            found.setdefault(index, {})[column] = values
        return found

    def bounded_values_query(self, tables: Sequence[Tuple[int, "Relation", List["Column"]]], rows: int) -> str:
        return limited_union(tables, rows, _ident, lambda value: "left(%s::text, %d)" % (value, VALUE_CHARS),
                             "NULL::text")

    def fetch_within(self, session: "Session", sql: str, seconds: float, params: Any = None) -> List[Tuple]:
        # the limits last to the end of the savepoint, which is rolled back
        ms = max(1, int(seconds * 1000))
        session.execute("SAVEPOINT velto_schema; SET LOCAL statement_timeout = %d; SET LOCAL lock_timeout = %d"
                        % (ms, ms))
        try:
            return session.fetch(sql, params)
        finally:
            if not session.discard:
                session.execute("ROLLBACK TO SAVEPOINT velto_schema; RELEASE SAVEPOINT velto_schema")

    def sample_query(self, tables: Sequence[Tuple[int, "Relation"]], careful: bool = False) -> str:
        parts = []
        for index, table in tables:
            source = "%s.%s AS velto_row" % (_ident(table.schema), _ident(table.name))
            if careful:
                # names only the columns this user may read
                values = "ARRAY[%s]::text[]" % ", ".join(
                    "left(%s::text, %d)" % (_ident(col.name), SAMPLE_VALUE_CHARS + 1)
                    for col in table.columns[:SAMPLE_COLUMNS]
                )
            else:
                # the row's own text form: the shortest statement to send and
                # plan; a row is cut at a size that bounds what comes back
                values = "left(ROW(velto_row.*)::text, %d)" % SAMPLE_ROW_CHARS
            parts.append("(SELECT %d, %s FROM %s LIMIT %d)" % (index, values, source, SAMPLE_ROWS))
        return " UNION ALL ".join(parts)

    def sample_values(self, values: Sequence[Any], careful: bool) -> Tuple[List[Optional[str]], bool]:
        if careful:
            return list(values[0]), False
        return record_values(values[0], SAMPLE_ROW_CHARS)

    def sample_rows(self, session: "Session", sql: str) -> List[Tuple]:
        session.execute("SAVEPOINT velto_sample")
        try:
            rows = session.fetch(sql)
        except Exception:
            if not session.discard:
                session.execute("ROLLBACK TO SAVEPOINT velto_sample")
            raise
        session.execute("RELEASE SAVEPOINT velto_sample")
        return rows


# Each column of the given tables that holds text or an enum, this user may
# read and the statistics know (or whose type lists its labels): the labels
# of an enum, else the statistics' count of distinct values (negative: a
# share of the rows, so many) and their most common values. pg_stats is
# looked up column by column (OFFSET 0 keeps the planner from joining the
# whole view, which costs a second on a schema of 500 tables).
VALUE_STATISTICS = """
SELECT w.i, a.attname,
       CASE WHEN t.typtype = 'e' THEN ARRAY(SELECT e.enumlabel::text FROM pg_catalog.pg_enum e
                                            WHERE e.enumtypid = t.oid ORDER BY e.enumsortorder) END,
       s.n_distinct, s.common, c.reltuples
FROM unnest(%s::int[], %s::text[], %s::text[]) AS w(i, schema_name, table_name)
JOIN pg_catalog.pg_namespace n ON n.nspname = w.schema_name
JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = w.table_name
JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
JOIN pg_catalog.pg_type t ON t.oid = a.atttypid AND (t.typcategory = 'S' OR t.typtype = 'e')
LEFT JOIN LATERAL (SELECT s.n_distinct, s.most_common_vals::text::text[] AS common FROM pg_catalog.pg_stats s
                   WHERE s.schemaname = n.nspname AND s.tablename = c.relname AND s.attname = a.attname
                     AND s.inherited = (c.relkind = 'p') OFFSET 0) s ON true
WHERE (t.typtype = 'e' OR s.n_distinct IS NOT NULL) AND has_column_privilege(c.oid, a.attnum, 'SELECT')
"""
# Types whose values a bounded query may list (enums come from their labels).
_TEXT_TYPE = re.compile(r'(text|character varying|character|citext|name|"char")(\(|$)')
# Type OIDs by the kind of column a result's file loads as.
_KINDS = {16: BOOLEAN, 20: INTEGER, 21: INTEGER, 23: INTEGER, 26: INTEGER, 700: NUMBER, 701: NUMBER,
          1700: NUMBER, 1082: DATE, 1114: DATE, 1184: DATE}


def _session_defaults(settings: "SqlSettings") -> str:
    ms = settings.timeout_ms
    # an abandoned transaction ends on the server a while after the watchdog gave up
    idle_ms = int((settings.watchdog_after + GRACE + 60) * 1000)
    options = "-c statement_timeout=%d -c lock_timeout=%d -c idle_in_transaction_session_timeout=%d" % (
        ms, ms, idle_ms)
    if not settings.allow_writes:
        options += " -c default_transaction_read_only=on"
    return options


def _ident(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


class _Stopper(Stopper):
    def __init__(self, session: "Session") -> None:
        self._session = session
        self._pid = session.dbapi.info.backend_pid
        self._fd = session.dialect.socket_fd(session.dbapi)

    def cancel(self) -> None:
        from psycopg import capabilities

        # the older cancel() blocks without a bound on a server that does not
        # answer; without the safe one, terminate() follows after the grace
        if capabilities.has_cancel_safe():
            self._session.dbapi.cancel_safe(timeout=GRACE)

    def terminate(self) -> None:
        import psycopg

        target = self._session.target
        _, params = target.engine.dialect.create_connect_args(target.url)
        params.update(connect_timeout=STOP_CONNECT_TIMEOUT, autocommit=True, application_name="velto_ai_sdk")
        # an ordinary account may end its own role's sessions
        with psycopg.connect(**params) as side:
            side.execute("SELECT pg_catalog.pg_terminate_backend(%s)", (self._pid,))

    def sever(self) -> None:
        shut_down(self._fd)


# -- values as the server writes them ----------------------------------------


class _ServerText:
    """What psycopg's transformers adapt with (a connection and its adapters),
    here with the loader for text for every type: the model reads values as
    the server wrote them (what psql prints: t, 2 mons 3 days, infinity,
    24:00:00, {1,2}) rather than as Python objects, which write differently
    or cannot hold the value at all. (Loaders changed on the cursor itself
    would reach a result already received only from psycopg 3.3 on.)"""

    __slots__ = ("adapters", "connection")
    _text_adapters: Any = None

    def __init__(self, connection: Any) -> None:
        self.adapters = self._all_text()
        self.connection = connection

    @classmethod
    def _all_text(cls) -> Any:
        if cls._text_adapters is None:
            import psycopg
            from psycopg import pq
            from psycopg.adapt import AdaptersMap

            adapters = AdaptersMap(psycopg.adapters)
            text = adapters.get_loader(adapters.types["text"].oid, pq.Format.TEXT)
            for info in adapters.types:
                for oid in (info.oid, info.array_oid):
                    if oid:
                        adapters.register_loader(oid, text)
            cls._text_adapters = adapters
        return cls._text_adapters


def server_text_rows(cur: Any, start: int = 0, stop: Optional[int] = None) -> List[Tuple]:
    """Rows start to stop of the cursor's result, as the server wrote them."""
    from psycopg.adapt import Transformer

    result = cur.pgresult
    transformer = Transformer(_ServerText(cur.connection))
    transformer.set_pgresult(result)
    return transformer.load_rows(start, result.ntuples if stop is None else min(stop, result.ntuples), tuple)


def server_text_batches(cur: Any, collector: Collector) -> Iterator[Tuple[Any, List[Tuple], int]]:
    """The batches of a cursor's whole result, as the server wrote it."""
    position, count = 0, cur.pgresult.ntuples
    while True:
        size = collector.next_batch()
        if not size:
            return
        yield cur.description, server_text_rows(cur, position, position + size), size
        position = min(position + size, count)


DIALECT = PostgreSQL()
