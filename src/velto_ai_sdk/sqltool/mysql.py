"""MySQL and MariaDB, through PyMySQL.

Read-only: a read-only transaction alone does not stop DDL here (DDL commits
first, then runs), and MariaDB's SET STATEMENT tx_read_only=0 FOR ... lifts
the session flag for one statement. So each call runs in a read-only session
inside an XA transaction that is rolled back: an active XA transaction
refuses anything that would commit (DDL, account changes, LOCK TABLES,
COMMIT, SET autocommit), and its read-only flag, fixed at its start, refuses
data changes, even to MyISAM tables. Its identifier is random per call: a
compound statement that knew it could end it (XA END ... XA COMMIT), and
none can learn it.

Session state: after the rollback, the protocol's COM_RESET_CONNECTION
clears variables, user variables, GET_LOCK locks, temporary tables, prepared
statements and HANDLERs; an XA transaction the statement prepared is rolled
back before it, and the role the login had and the URL's database are set
again after it (the reset keeps whichever SET ROLE and USE chose). A connection dropped instead (a statement
stopped by the time limit, a result left unread) takes an active XA
transaction with it, and dropped() rolls back one the statement prepared.
Our own statements are pipelined: the set-up is one round trip, the
statement one, the end and reset one.

Time limits: max_statement_time (MySQL: max_execution_time) and the lock
waits, set with the session's read-only flag at the start of each call (the
reset clears them); the watchdog's KILL QUERY, then KILL, from a second
connection of the same account, which may end its own sessions.

PyMySQL has no public call for either (a pipeline of commands, the reset
command), nor for a handshake bounded by the connect timeout (it waits for
the greeting with its read timeout), so this file speaks to a few of its
internals: _write_bytes, _read_packet, _next_seq_id, _read_timeout.
"""

from __future__ import annotations

import contextlib
import re
import secrets
import struct
import time
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Tuple

from .base import Dialect
from .loading import DATE, INTEGER, NUMBER, TEXT, UNSIGNED
from .results import Result, collect, collector_for, cursor_batches
from .samples import SAMPLE_ROWS, SAMPLE_VALUE_CHARS, padded_samples
from .shared import (FOREIGN, NO_DATABASE, OTHER, QUIET, READER, READER_PASSWORD, REFUSED, UNREACHABLE, shut_down,
                     sql_string)
from .value_lists import MAX_VALUES, SMALL_TABLE_ROWS, VALUE_CHARS, limited_union
from .watchdog import Stopper

if TYPE_CHECKING:
    from .catalog import Column, Relation
    from .export import Export
    from .pool import Target
    from .session import Session
    from .settings import SqlSettings

COM_INIT_DB = 0x02
COM_QUERY = 0x03
COM_RESET_CONNECTION = 0x1F
# a healthy server greets a new connection within milliseconds
STOP_CONNECT_TIMEOUT = 1.0
SILENT = "server silent"  # in a session's state: a second connection found no answer

# server errors an end of the XA transaction may meet and still be sound
XAER_NOTA = 1397  # no such transaction (the statement ended it)
XAER_RMFAIL = 1399  # not in the state for this command (the statement ended or prepared it)
XA_RBROLLBACK = 1402  # rolled back already
READ_ONLY_ERRORS = (1792, XAER_RMFAIL)
UNKNOWN_TABLE = 1146
UNKNOWN_COLUMN = 1054
_UNKNOWN_TABLE = re.compile(r"Table '(.+)' doesn't exist")
_UNKNOWN_COLUMN = re.compile(r"Unknown column '(.+)' in '")
TIME_LIMIT_ERRORS = (1969, 3024, 1205, 1317)
NO_DATABASE_SELECTED = 1046
# What a failed connect means, by the server's or the client's error code.
CONNECT_FAILURES = {
    1045: REFUSED,  # access denied: user, password or host
    1130: REFUSED,  # this host may not connect
    1044: NO_DATABASE,  # access denied to the database (also when it does not exist)
    1049: NO_DATABASE,  # unknown database
    2003: UNREACHABLE,  # cannot connect
    2005: UNREACHABLE,  # unknown host
    2013: QUIET,  # lost the connection: the greeting did not come in time
    2012: FOREIGN,  # error in the handshake
}

# Global privileges that concern data only; every other one on *.* is
# administrative (FILE, SUPER, PROCESS, SHUTDOWN, CREATE USER, the
# replication and binlog ones, and whatever a new server version adds).
DATA_PRIVILEGES = frozenset((
    "USAGE", "SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "REFERENCES", "INDEX", "ALTER",
    "CREATE TEMPORARY TABLES", "LOCK TABLES", "EXECUTE", "CREATE VIEW", "SHOW VIEW", "CREATE ROUTINE",
    "ALTER ROUTINE", "EVENT", "TRIGGER", "DELETE HISTORY", "SHOW DATABASES",
))
PRIVILEGE_NOTES = {
    "ALL PRIVILEGES": "ALL PRIVILEGES ON *.* (FILE, SUPER and every other administrative privilege)",
    "FILE": "FILE (SELECT ... INTO OUTFILE and LOAD DATA INFILE write and read files on the database server)",
    "SUPER": "SUPER (global settings, other sessions, read-only mode)",
}
_GRANT = re.compile(r"^GRANT (.+?) ON (\S+) TO ")
_ROLE_GRANT = re.compile(r"^GRANT (.+?) TO ")


class MySQL(Dialect):
    name = "mysql"
    label = "MySQL/MariaDB"
    prompt_name = "MySQL"
    variable = "VELTO_MYSQL_URL"
    example_url = "mysql+pymysql://user:password@host:3306/dbname"
    backend_names = ("mysql", "mariadb")
    default_drivers = {"mysql": "mysql+pymysql", "mariadb": "mariadb+pymysql"}
    driver = "pymysql"
    read_only_mechanism = "read-only session inside an XA transaction, rolled back"
    # the read-only flag, and the XA transaction's refusal of anything that commits
    write_probes = ("CREATE TEMPORARY TABLE velto_check_probe (id int)", "COMMIT")

    # -- connecting -----------------------------------------------------------

    def connect_args(self, settings: "SqlSettings") -> Dict[str, Any]:
        return {"connect_timeout": settings.connect_timeout, "local_infile": False}

    def prepare_engine(self, engine: Any) -> None:
        from sqlalchemy import event

        def connect(_dialect: Any, _record: Any, cargs: Sequence[Any], cparams: Dict[str, Any]) -> Any:
            connection = _connect(cparams, cparams["connect_timeout"])
            # the watchdog bounds every wait from here on
            connection._read_timeout = connection._write_timeout = None
            return connection

        event.listen(engine, "do_connect", connect)

    def socket_fd(self, dbapi: Any) -> Optional[int]:
        return int(dbapi._sock.fileno())

    def is_alive(self, dbapi: Any) -> bool:
        return bool(dbapi.open) and super().is_alive(dbapi)

    def stopper(self, session: "Session") -> Stopper:
        return _Stopper(session)

    def connect_failure(self, exc: BaseException) -> str:
        return CONNECT_FAILURES.get(_code(exc) or 0, OTHER)

    def login_hint(self, target: "Target") -> str:
        """The server takes the account whose host is the most specific
        first, whatever its user: an anonymous account such as ''@'localhost'
        (which some installations make) takes every login from that host
        before 'user'@'%' is considered, and refuses its password. Such an
        account, if it has no password, lets the same user name in without
        one: that shows it."""
        _, params = target.engine.dialect.create_connect_args(target.url)
        # (the anonymous account may not open the URL's database)
        params = {name: value for name, value in params.items() if name not in ("passwd", "password", "db", "database")}
        try:
            connection = _connect(params, STOP_CONNECT_TIMEOUT, password="")
        except Exception:
            return ""
        try:
            with connection.cursor() as cur:
                cur.execute("SELECT CURRENT_USER()")
                (account,), = cur.fetchall()
        except Exception:
            return ""
        finally:
            connection.close()
        user, _, host = str(account).rpartition("@")
        if user:
            return ""
        return (" The server has an anonymous account ''@'{h}', which takes logins from {h} before "
                "'{u}'@'%' is looked at: drop it (DROP USER ''@'{h}';) or make the login for that host too "
                "('{u}'@'{h}').".format(h=host, u=target.url.username))

    def missing_database(self, target: "Target") -> Optional[str]:
        if target.database:
            return None
        return ("%s names no database, so every table would need its database's name and the read-only check "
                "cannot run: add /dbname to it, as in %s" % (self.variable, self.example_url))

    # -- a call -----------------------------------------------------------------

    def begin(self, session: "Session") -> None:
        settings = session.settings
        if settings.allow_writes:
            start = "START TRANSACTION"
        else:
            xid = "velto-" + secrets.token_hex(16)
            start = "XA START " + sql_string(xid)
        with session.guarded():
            errors = _pipeline(session.dbapi, [_query(self._session_settings(session)), _query(start)])
        if errors[1] is None and not settings.allow_writes:
            session.state["xid"] = xid
        for error in errors:
            if error is not None:
                raise error

    def _session_settings(self, session: "Session") -> str:
        settings = session.settings
        dialect = session.target.engine.dialect
        version = tuple(getattr(dialect, "server_version_info", None) or (0,))
        read_only = "0" if settings.allow_writes else "1"
        seconds = max(1, int(settings.timeout + 0.999))
        connection = session.dbapi
        # the reset puts the character set back to the handshake's
        names = "NAMES " + connection.charset
        if getattr(connection, "collation", None):
            names += " COLLATE " + connection.collation
        assignments = [names]
        if getattr(dialect, "is_mariadb", False):
            assignments.append("SESSION tx_read_only = " + read_only)
            assignments.append("SESSION max_statement_time = %g" % settings.timeout)
        else:
            name = "transaction_read_only" if version >= (8, 0, 3) else "tx_read_only"
            assignments.append("SESSION %s = %s" % (name, read_only))
            if version >= (5, 7, 8):
                assignments.append("SESSION max_execution_time = %d" % settings.timeout_ms)
        assignments.append("SESSION lock_wait_timeout = %d" % seconds)
        assignments.append("SESSION innodb_lock_wait_timeout = %d" % seconds)
        return "SET " + ", ".join(assignments)

    def end(self, session: "Session", commit: bool) -> None:
        if session.discard:
            return  # dropping the connection rolls back on the server, and dropped() does the rest
        xid = session.state.get("xid")
        if xid is not None:
            commands = [_query("XA END " + sql_string(xid)), _query("XA ROLLBACK " + sql_string(xid))]
            sound = [(XAER_NOTA, XAER_RMFAIL), (XAER_NOTA, XA_RBROLLBACK)]
        else:
            commands = [_query("COMMIT" if commit else "ROLLBACK")]
            sound = [()]
        commands.append((COM_RESET_CONNECTION, b""))
        sound.append(())
        database = session.target.database
        if database:
            # the reset keeps the current database, which a USE may have changed
            commands.append((COM_INIT_DB, database.encode("utf-8")))
            sound.append(())
        restore_role = session.target.facts.get("restore role")
        if restore_role is not None:
            # the reset leaves the active role as it was
            commands.append(_query(restore_role))
            sound.append(())
        with session.guarded():
            errors = _pipeline(session.dbapi, commands)
        for error, expected in zip(errors, sound):
            if error is not None and error.args[0] not in expected:
                raise error
        session.state.pop("xid", None)

    def dropped(self, session: "Session") -> None:
        # An XA transaction the statement prepared outlives its connection,
        # with its locks; closing the connection rolls back only an active one.
        xid = session.state.pop("xid", None)
        if xid is None or session.state.get(SILENT):
            return
        side = _side_connection(session)
        try:
            deadline = time.monotonic() + 1.0
            while True:
                try:
                    with side.cursor() as cur:
                        cur.execute("XA ROLLBACK " + sql_string(xid))
                    return
                except Exception as exc:
                    code = _code(exc)
                    if code is None or code in (XAER_NOTA, XA_RBROLLBACK) or 2000 <= code < 3000:
                        return
                    if time.monotonic() > deadline:
                        return
                time.sleep(0.05)  # the closed connection's thread may not have let go of it yet
        finally:
            side.close()

    def run_query(self, session: "Session", sql: str, export: Optional["Export"] = None) -> Result:
        import pymysql.cursors

        collector = collector_for(session, export)
        # unbuffered: rows are read from the socket as they are asked for
        with as_server_text(session.dbapi), session.statement(sql, cursor_class=pymysql.cursors.SSCursor) as cur:
            if cur.description is None:
                return Result(None, [], rowcount=cur.rowcount)
            collector.kinds = _column_kinds(getattr(getattr(cur, "_result", None), "fields", None))
            result = collect(cursor_batches(cur, collector), collector, session)
            # With writes allowed the cursor is closed as usual: PyMySQL reads
            # the rest of the result to its end, so the statement finishes and
            # its changes can be committed.
            if not session.settings.allow_writes and (not collector.finished or _more_results(cur)):
                # Reading on would cost the whole result, and further result
                # sets of a compound statement are not shown: the connection
                # is closed instead, the server stops sending and rolls the
                # transaction back.
                _abandon(cur)
                session.discard = True
                # a result still streaming means the XA transaction is
                # active, not prepared: closing the connection rolls it back
                session.state.pop("xid", None)
        return result

    def hint(self, exc: BaseException, session: "Session") -> str:
        if _code(exc) == NO_DATABASE_SELECTED and not session.target.database:
            return "(%s names no database: write database.table, or add /dbname to the URL)" % self.variable
        return super().hint(exc, session)

    def is_time_limit(self, exc: BaseException) -> bool:
        return _code(exc) in TIME_LIMIT_ERRORS

    def is_read_only_refusal(self, exc: BaseException) -> bool:
        return _code(exc) in READ_ONLY_ERRORS

    def unknown_name(self, exc: BaseException) -> Optional[Tuple[str, Optional[str], str]]:
        code = _code(exc)
        args = getattr(getattr(exc, "orig", exc), "args", ())
        message = str(args[1]) if len(args) > 1 else ""
        if code == UNKNOWN_TABLE:
            found = _UNKNOWN_TABLE.match(message)
            if found:
                schema, _, name = found.group(1).partition(".")
                return ("table", schema, name) if name else ("table", None, schema)
        elif code == UNKNOWN_COLUMN:
            found = _UNKNOWN_COLUMN.match(message)
            if found:
                return "column", None, found.group(1).rpartition(".")[2]
        return None

    plain_name = re.compile(r"[A-Za-z0-9_$]*[A-Za-z_$][A-Za-z0-9_$]*")

    def quoted(self, name: str) -> str:
        return _ident(name)

    def default_schema(self, target: "Target") -> Optional[str]:
        return target.database

    # -- the account ------------------------------------------------------------

    def read_privileges(self, session: "Session") -> Tuple[str, List[str]]:
        mariadb = getattr(session.target.engine.dialect, "is_mariadb", False)
        if mariadb:
            (account, role), = session.fetch("SELECT CURRENT_USER(), CURRENT_ROLE()")
            restore_role = "SET ROLE " + (_ident(role) if role else "NONE")
        else:
            (account,), = session.fetch("SELECT CURRENT_USER()")
            restore_role = "SET ROLE DEFAULT"
        grants = [row[0] for row in session.fetch("SHOW GRANTS")]
        found = _administrative(grants)
        roles = _roles(grants)
        if roles and mariadb:
            # a role's grants show once it is the active one
            for role in roles:
                session.execute("SET ROLE " + role)
                found += _administrative(row[0] for row in session.fetch("SHOW GRANTS"))
            session.execute(restore_role)
        elif roles:
            found += _administrative(
                row[0] for row in session.fetch("SHOW GRANTS FOR CURRENT_USER() USING " + ", ".join(roles)))
        session.target.facts["restore role"] = restore_role
        return str(account), sorted(set(found))

    def read_only_login(self, database: Optional[str]) -> str:
        return ("CREATE USER '{r}'@'%' IDENTIFIED BY '{p}'; GRANT SELECT, SHOW VIEW ON `{d}`.* TO '{r}'@'%';"
                .format(r=READER, p=READER_PASSWORD, d=(database or "your_database").replace("`", "``")))

    def server_version(self, session: "Session") -> str:
        version = session.dbapi.get_server_info()
        # MariaDB's greeting starts with 5.5.5- for clients that read only the first number
        return "MySQL/MariaDB " + (version[len("5.5.5-"):] if version.startswith("5.5.5-") else version)

    # -- the schema -------------------------------------------------------------

    def schema_header(self, session: "Session") -> str:
        (db, user), = session.fetch("SELECT DATABASE(), CURRENT_USER()")
        if db is None:
            return "MySQL/MariaDB server, every database user %s can read" % (user,)
        return 'MySQL/MariaDB database "%s", as user %s' % (db, user)

    # The database named in the URL is the one the model's unqualified names
    # resolve in, so only its tables are listed; without one, every database
    # the account can see except the server's own.
    _WHERE = ("(%s = DATABASE() OR (DATABASE() IS NULL AND %s NOT IN"
              " ('mysql', 'information_schema', 'performance_schema', 'sys')))")

    def catalog(self, session: "Session") -> Tuple[List[Tuple], List[Tuple]]:
        # Tables and columns in a query each: joined in one statement, the
        # server fills its TABLES for every database once per column (seconds
        # for a schema of 500 tables on a server that holds a few thousand).
        tables = {(schema, name): ("view" if kind == "VIEW" else "table", rows, None if kind == "VIEW" else comment)
                  for schema, name, kind, rows, comment in session.fetch(
                      "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, TABLE_ROWS, NULLIF(TABLE_COMMENT, '')"
                      " FROM information_schema.TABLES WHERE %s" % (self._WHERE % ("TABLE_SCHEMA", "TABLE_SCHEMA")))}
        columns = session.fetch(
            """
            SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE = 'NO', NULLIF(COLUMN_COMMENT, '')
            FROM information_schema.COLUMNS
            WHERE %s
            ORDER BY TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION
            """ % (self._WHERE % ("TABLE_SCHEMA", "TABLE_SCHEMA")),
        )
        relations = []
        for schema, name, column, type_, not_null, column_comment in columns:
            table = tables.get((schema, name))
            if table is not None:  # (made between the two statements)
                kind, rows, comment = table
                relations.append((schema, name, kind, rows, column, type_, not_null, comment, column_comment))
        keys = session.fetch(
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

    def columns_query(self, schema: str, table: str) -> str:
        return ("SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_COMMENT FROM information_schema.COLUMNS"
                " WHERE TABLE_SCHEMA = %s AND TABLE_NAME = %s ORDER BY ORDINAL_POSITION"
                % (_literal(schema), _literal(table)))

    def tables_query(self, schema: Optional[str]) -> str:
        where = ("TABLE_SCHEMA = %s" % _literal(schema) if schema is not None else
                 "TABLE_SCHEMA NOT IN ('mysql', 'information_schema', 'performance_schema', 'sys')")
        return ("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE %s"
                " AND TABLE_NAME LIKE '%%word%%' ORDER BY 1, 2" % where)

    def text_like(self, column: "Column") -> bool:
        return _TEXT_TYPE.match(column.type.lower()) is not None

    def value_statistics(self, session: "Session", tables: Sequence["Relation"],
                         deadline: float) -> Dict[int, Dict[str, Optional[List[str]]]]:
        """The values of a large table's text column that leads an index
        whose statistics count few values, read by a loose index scan (one
        index dive per value): the engine-independent statistics of values
        (mysql.column_stats) are out of a read-only login's reach."""
        large = [(index, table) for index, table in enumerate(tables)
                 if table.kind == "table" and (table.rows or 0) > SMALL_TABLE_ROWS]
        if not large:
            return {}
        pairs = " OR ".join("(TABLE_SCHEMA = %s AND TABLE_NAME = %s)" for _ in large)
        params = [name for _, table in large for name in (table.schema, table.name)]
        indexed = self.fetch_within(session, INDEXED % pairs, deadline - time.monotonic(), params)
        wanted: Dict[Tuple[str, str], set] = {}
        for schema, table_name, column_name in indexed:
            wanted.setdefault((schema, table_name), set()).add(column_name)
        scans = []
        for index, table in large:
            names = wanted.get((table.schema, table.name), set())
            columns = [column for column in table.columns if column.name in names and self.text_like(column)]
            for position, column in enumerate(columns):
                scans.append((index, column.name, "(SELECT %d, %d, CONVERT(LEFT(v, %d) USING utf8mb4) FROM"
                              " (SELECT DISTINCT %s AS v FROM %s.%s WHERE %s IS NOT NULL LIMIT %d) d)" % (
                                  index, position, VALUE_CHARS, _ident(column.name), _ident(table.schema),
                                  _ident(table.name), _ident(column.name), MAX_VALUES + 1)))
        if not scans:
            return {}
        rows = self.fetch_within(session, " UNION ALL ".join(sql for _, _, sql in scans),
                                 deadline - time.monotonic())
        values: Dict[Tuple[int, int], List[str]] = {}
        for index, position, value in rows:
            values.setdefault((int(index), int(position)), []).append(value)
        found: Dict[int, Dict[str, Optional[List[str]]]] = {}
        positions: Dict[int, int] = {}
        for index, name, _ in scans:
            position = positions.get(index, 0)
            positions[index] = position + 1
            listed = values.get((index, position), [])
            # a large table with at most MAX_VALUES values repeats them
            found.setdefault(index, {})[name] = listed if 0 < len(listed) <= MAX_VALUES else None
        return found

    def bounded_values_query(self, tables: Sequence[Tuple[int, "Relation", List["Column"]]], rows: int) -> str:
        return limited_union(tables, rows, _ident,
                             lambda value: "CONVERT(LEFT(%s, %d) USING utf8mb4)" % (value, VALUE_CHARS), "NULL")

    def fetch_within(self, session: "Session", sql: str, seconds: float, params: Any = None) -> List[Tuple]:
        seconds = max(seconds, 0.001)
        if getattr(session.target.engine.dialect, "is_mariadb", False):
            sql = "SET STATEMENT max_statement_time = %.3f, lock_wait_timeout = %d FOR %s" % (
                seconds, max(1, int(seconds + 0.999)), sql)
        else:
            sql = "SELECT /*+ MAX_EXECUTION_TIME(%d) */ * FROM (%s) AS velto_values" % (max(1, int(seconds * 1000)), sql)
        return session.fetch(sql, params)

    def sample_query(self, tables: Sequence[Tuple[int, "Relation"]], careful: bool = False) -> str:
        parts = []
        for index, table, values in padded_samples(tables, _sample_value, "NULL"):
            parts.append("(SELECT %d, %s FROM %s.%s LIMIT %d)"
                         % (index, ", ".join(values), _ident(table.schema), _ident(table.name), SAMPLE_ROWS))
        return " UNION ALL ".join(parts)


_BIT = re.compile(r"bit\((\d+)\)")
_TEXT_TYPE = re.compile(r"(var)?char\(|(tiny|medium|long)?text\b")
# Text-like columns that lead an index whose statistics count few values.
INDEXED = """
SELECT DISTINCT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME FROM information_schema.STATISTICS
WHERE (%s) AND SEQ_IN_INDEX = 1 AND CARDINALITY <= 100 AND INDEX_TYPE = 'BTREE' AND SUB_PART IS NULL
"""
# Field types by the kind of column a result's file loads as.
_INTEGER_TYPES = frozenset((1, 2, 3, 8, 9, 13))  # TINY, SHORT, LONG, LONGLONG, INT24, YEAR
_NUMBER_TYPES = frozenset((0, 4, 5, 246))  # DECIMAL, FLOAT, DOUBLE, NEWDECIMAL
_DATE_TYPES = frozenset((7, 10, 12, 14))  # TIMESTAMP, DATE, DATETIME, NEWDATE
UNSIGNED_FLAG = 32


def _column_kinds(fields: Any) -> Optional[List[str]]:
    if fields is None:
        return None
    kinds = []
    for field in fields:
        code = field.type_code
        if code in _INTEGER_TYPES:
            kinds.append(UNSIGNED if code == 8 and field.flags & UNSIGNED_FLAG else INTEGER)
        elif code in _NUMBER_TYPES:
            kinds.append(NUMBER)
        elif code in _DATE_TYPES:
            kinds.append(DATE)
        else:
            kinds.append(TEXT)  # strings, binary (0x...), TIME, BIT, JSON, ENUM, SET
    return kinds


def _literal(value: str) -> str:
    """A string literal for a statement shown to the model: backslashes too
    are doubled, since MySQL reads them as escapes."""
    return sql_string(value.replace("\\", "\\\\"))


def _sample_value(column: "Column") -> str:
    """A column's value as the server writes it, cut short; binary values in
    hexadecimal, as results show them."""
    ident = _ident(column.name)
    lowered = column.type.lower()
    bit = _BIT.match(lowered)
    if bit:
        return "CONCAT('0x', LPAD(HEX(%s), %d, '0'))" % (ident, (int(bit.group(1)) + 7) // 8 * 2)
    if any(word in lowered for word in ("blob", "binary", "geometry", "point", "polygon", "linestring")):
        return "CONCAT('0x', LEFT(HEX(%s), %d))" % (ident, SAMPLE_VALUE_CHARS)
    return "CONVERT(LEFT(%s, %d) USING utf8mb4)" % (ident, SAMPLE_VALUE_CHARS + 1)


def _ident(name: str) -> str:
    return "`" + name.replace("`", "``") + "`"


def _code(exc: BaseException) -> Optional[int]:
    args = getattr(getattr(exc, "orig", exc), "args", ())
    return args[0] if args and isinstance(args[0], int) else None


def _administrative(grants: Any) -> List[str]:
    found = []
    for line in grants:
        match = _GRANT.match(line)
        if match is None or match.group(2) != "*.*":
            continue
        privileges = [p.strip() for p in match.group(1).split(",")]
        if " WITH GRANT OPTION" in line:
            privileges.append("GRANT OPTION")
        found += [PRIVILEGE_NOTES.get(p, p + " ON *.*") for p in privileges if p not in DATA_PRIVILEGES]
    return found


def _roles(grants: Sequence[str]) -> List[str]:
    """The roles granted to the account, as SHOW GRANTS names them."""
    roles = []
    for line in grants:
        if " ON " in line:
            continue
        match = _ROLE_GRANT.match(line)
        if match is not None:
            roles += [role.strip() for role in match.group(1).split(",") if role.strip()]
    return roles


# -- PyMySQL's wire --------------------------------------------------------------


def _connect(params: Dict[str, Any], timeout: float, **extra: Any) -> Any:
    """A PyMySQL connection whose handshake, too, waits at most `timeout`
    (PyMySQL waits for the server's greeting with its read timeout)."""
    import pymysql

    options = dict(params, connect_timeout=timeout, read_timeout=timeout, write_timeout=timeout, **extra)
    connection = pymysql.connections.Connection(defer_connect=True, **options)
    connection.connect()
    return connection


def _query(sql: str) -> Tuple[int, bytes]:
    return COM_QUERY, sql.encode("utf-8")


def _pipeline(connection: Any, commands: List[Tuple[int, bytes]]) -> List[Optional[Exception]]:
    """Sends commands that answer OK at once and reads the answers in order:
    one round trip. Every answer is read, so that the connection stays in
    step after an error; the errors come back in order (None for an OK)."""
    import pymysql
    from pymysql.protocol import OKPacketWrapper

    connection._write_bytes(b"".join(
        struct.pack("<I", len(payload) + 1)[:3] + b"\x00" + bytes((command,)) + payload
        for command, payload in commands))
    errors: List[Optional[Exception]] = []
    for _ in commands:
        connection._next_seq_id = 1
        try:
            packet = connection._read_packet()
        except pymysql.err.MySQLError as exc:
            if not exc.args or not isinstance(exc.args[0], int) or 2000 <= exc.args[0] < 3000:
                raise  # the client's own error: the connection is lost or out of step
            errors.append(exc)
            continue
        if not packet.is_ok_packet():
            raise pymysql.err.OperationalError(2014, "Command out of sync: a set-up command answered rows")
        connection.server_status = OKPacketWrapper(packet).server_status
        errors.append(None)
    return errors



@contextlib.contextmanager
def as_server_text(connection: Any) -> Iterator[None]:
    """Has PyMySQL leave the values of the statement run in the block as the
    server sent them, its own text (what the mysql client prints: 08:00:00,
    -01:49:20, 5020.10), rather than Python objects that write differently;
    binary values stay bytes. PyMySQL picks a result's converters when its
    columns arrive, so only the statement's own result is concerned."""
    decoders = connection.decoders
    connection.decoders = {}
    try:
        yield
    finally:
        connection.decoders = decoders


def _more_results(cur: Any) -> bool:
    result = getattr(cur, "_result", None)
    return bool(getattr(result, "has_next", False))


def _abandon(cur: Any) -> None:
    """Detaches an unbuffered cursor from its unfinished result, so that
    neither closing nor collecting it reads the rest."""
    result = getattr(cur, "_result", None)
    if result is not None:
        result.unbuffered_active = False
    cur.connection = None


def _side_connection(session: "Session") -> Any:
    """A second connection of the session's account, quick to give up."""
    target = session.target
    _, params = target.engine.dialect.create_connect_args(target.url)
    return _connect(params, STOP_CONNECT_TIMEOUT, autocommit=True)


class _Stopper(Stopper):
    """KILL QUERY, then KILL, from a second connection of the same account,
    which may end its own sessions (the XA transaction, if the statement
    prepared it, is the dialect's dropped() to roll back)."""

    def __init__(self, session: "Session") -> None:
        self._session = session
        self._thread = session.dbapi.thread_id()
        self._fd = session.dialect.socket_fd(session.dbapi)
        self._side: Any = None

    def _run(self, sql: str) -> None:
        if self._session.state.get(SILENT):
            return  # one wait for a silent server is enough
        if self._side is None:
            try:
                self._side = _side_connection(self._session)
            except Exception:
                self._session.state[SILENT] = True
                raise
        with self._side.cursor() as cur:
            cur.execute(sql)

    def cancel(self) -> None:
        self._run("KILL QUERY %d" % self._thread)

    def terminate(self) -> None:
        self._run("KILL %d" % self._thread)

    def sever(self) -> None:
        shut_down(self._fd)

    def close(self) -> None:
        if self._side is not None:
            self._side.close()


DIALECT = MySQL()
