"""MS SQL Server, through pymssql.

SQL Server has no read-only transactions: statements run inside a
transaction with implicit transactions on that is always rolled back. A batch
can still end it (COMMIT; SET IMPLICIT_TRANSACTIONS OFF; ...), so the login
should have db_datareader only; sysadmin and CONTROL SERVER logins are
refused unless the host opts in.

Session state: pymssql cannot ask for the protocol's connection reset, and
session-owned application locks (sp_getapplock) outlive a rollback, so every
call has a connection of its own (no pool).

The time limit: the server's LOCK_TIMEOUT, and pymssql's query timeout, on
which FreeTDS sends the server an attention that ends the batch. KILL needs
ALTER ANY CONNECTION, which a read-only login has not, and pymssql keeps its
socket to itself, so the watchdog has nothing more to do here.

No SQL Server runs on this project's machines: this file is exercised only
where VELTO_MSSQL_URL names one.
"""

from __future__ import annotations

import math
import re
import time
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

from .base import Dialect
from .loading import DATE, NUMBER, TEXT
from .results import Result, collect, collector_for, cursor_batches, drain
from .samples import SAMPLE_ROWS, SAMPLE_VALUE_CHARS, padded_samples
from .shared import NO_DATABASE, OTHER, QUIET, READER, REFUSED, UNREACHABLE, sql_string
from .text import driver_errors
from .value_lists import MAX_VALUES, VALUE_CHARS, category
from .watchdog import GRACE

if TYPE_CHECKING:
    from .catalog import Column, Relation
    from .export import Export
    from .pool import Target
    from .session import Session
    from .settings import SqlSettings

READ_ONLY_PASSWORD = "Choose-a-Passw0rd"
UNKNOWN_OBJECT = 208
UNKNOWN_COLUMN = 207
_UNKNOWN_NAME = re.compile(r"Invalid (?:object|column) name '(.+?)'")
# What a failed connect means, by the server's or FreeTDS's message number.
CONNECT_FAILURES = {
    18456: REFUSED,  # login failed
    18452: REFUSED,  # the login is from an untrusted domain
    4060: NO_DATABASE,  # cannot open the database the login asked for
    20009: UNREACHABLE,  # unable to connect: the server is unavailable or does not exist
    20003: QUIET,  # the connection timed out
}


class MSSQL(Dialect):
    name = "mssql"
    label = "MS SQL Server"
    prompt_name = "MS SQL"
    variable = "VELTO_MSSQL_URL"
    example_url = "mssql+pymssql://user:password@host:1433/dbname"
    backend_names = ("mssql",)
    default_drivers = {"mssql": "mssql+pymssql"}
    driver = "pymssql"
    pooled = False
    read_only_mechanism = "transaction rolled back (no read-only transactions: the login's rights are the guard)"

    def connect_args(self, settings: "SqlSettings") -> Dict[str, Any]:
        return {"login_timeout": settings.connect_timeout}

    def connect_failure(self, exc: BaseException) -> str:
        codes = [code for code, _ in driver_errors(exc)]
        return next((CONNECT_FAILURES[code] for code in codes if code in CONNECT_FAILURES), OTHER)

    # -- a call -----------------------------------------------------------------

    def begin(self, session: "Session") -> None:
        settings = session.settings
        inner = getattr(session.dbapi, "_conn", None)
        if inner is not None:
            inner.query_timeout = int(math.ceil(settings.watchdog_after + GRACE))
        session.execute("SET LOCK_TIMEOUT %d; SET IMPLICIT_TRANSACTIONS %s"
                        % (settings.timeout_ms, "OFF" if settings.allow_writes else "ON"))

    def end(self, session: "Session", commit: bool) -> None:
        with session.guarded():
            if commit:
                session.dbapi.commit()
            else:
                # pymssql's rollback ends every open transaction level
                session.dbapi.rollback()

    def run_query(self, session: "Session", sql: str, export: Optional["Export"] = None) -> Result:
        collector = collector_for(session, export)
        with session.statement(sql) as cur:
            if cur.description is None:
                return Result(None, [], rowcount=cur.rowcount)
            result = collect(cursor_batches(cur, collector), collector, session)
            if not collector.finished and session.settings.allow_writes:
                drain(cur)
            elif not collector.finished and not session.discard:
                # the rest of the result is not read: the server is told to stop
                cancel = getattr(getattr(session.dbapi, "_conn", None), "cancel", None)
                try:
                    if cancel is not None:
                        cancel()
                except Exception:
                    session.discard = True
        return result

    def column_kinds(self, description: Sequence[Any]) -> List[str]:
        # pymssql's type codes: STRING 1, BINARY 2, NUMBER 3, DATETIME 4, DECIMAL 5
        return [{3: NUMBER, 4: DATE, 5: NUMBER}.get(column[1], TEXT) for column in description]

    def unknown_name(self, exc: BaseException) -> Optional[Tuple[str, Optional[str], str]]:
        errors = driver_errors(exc)
        if not errors or errors[0][0] not in (UNKNOWN_OBJECT, UNKNOWN_COLUMN):
            return None
        code, message = errors[0]
        found = _UNKNOWN_NAME.search(message)
        if found is None:
            return None
        if code == UNKNOWN_COLUMN:
            return "column", None, found.group(1)
        schema, _, name = found.group(1).rpartition(".")
        return "table", schema or None, name

    def quoted(self, name: str) -> str:
        return _ident(name)

    def default_schema(self, target: "Target") -> Optional[str]:
        return "dbo"

    # -- the account ------------------------------------------------------------

    def read_privileges(self, session: "Session") -> Tuple[str, List[str]]:
        (login, sysadmin, control), = session.fetch(
            "SELECT SUSER_SNAME(), IS_SRVROLEMEMBER('sysadmin'), HAS_PERMS_BY_NAME(NULL, NULL, 'CONTROL SERVER')")
        found = []
        if sysadmin == 1:
            found.append("member of sysadmin (xp_cmdshell runs programs on the server; OPENROWSET reads its files)")
        elif control == 1:
            found.append("CONTROL SERVER (every permission on the server)")
        return str(login), found

    def read_only_login(self, database: Optional[str]) -> str:
        database = "[%s]" % (database or "your_database").replace("]", "]]")
        return ("CREATE LOGIN {r} WITH PASSWORD = '{p}'; USE {d}; CREATE USER {r} FOR LOGIN {r}; "
                "ALTER ROLE db_datareader ADD MEMBER {r};".format(r=READER, p=READ_ONLY_PASSWORD, d=database))

    def server_version(self, session: "Session") -> str:
        (version,), = session.fetch("SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(128))")
        return "MS SQL Server %s" % version

    # -- the schema -------------------------------------------------------------

    def schema_header(self, session: "Session") -> str:
        (db, user), = session.fetch("SELECT DB_NAME(), SUSER_SNAME()")
        return 'MS SQL Server database "%s", as login %s' % (db, user)

    def catalog(self, session: "Session") -> Tuple[List[Tuple], List[Tuple]]:
        relations = session.fetch(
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
        keys = session.fetch(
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
        comments = self._comments(session)
        relations = [tuple(row) + (comments.get((row[0], row[1], None)), comments.get((row[0], row[1], row[4])))
                     for row in relations]
        return relations, [row[:8] for row in keys]

    def _comments(self, session: "Session") -> Dict[Tuple[str, str, Optional[str]], str]:
        """Descriptions by (schema, table, column or None); none where they
        cannot be read, rather than no schema at all."""
        try:
            rows = self.sample_rows(session, COMMENTS)
        except Exception:
            if session.discard:
                raise
            return {}
        return {(schema, table, column): text for schema, table, column, text in rows}

    def columns_query(self, schema: str, table: str) -> str:
        return ("SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = %s"
                " AND TABLE_NAME = %s ORDER BY ORDINAL_POSITION" % (_literal(schema), _literal(table)))

    def tables_query(self, schema: Optional[str]) -> str:
        return ("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES"
                " WHERE TABLE_NAME LIKE '%word%' ORDER BY 1, 2")

    def text_like(self, column: "Column") -> bool:
        # text and ntext cannot be grouped
        return column.type.lower().startswith(("char(", "varchar(", "nchar(", "nvarchar("))

    def value_statistics(self, session: "Session", tables: Sequence["Relation"],
                         deadline: float) -> Dict[int, Dict[str, Optional[List[str]]]]:
        """The statistics' histograms of text columns: when every value has a
        step of its own, the steps' keys are all the values."""
        objects = ", ".join("OBJECT_ID(%s)" % _literal("%s.%s" % (_ident(t.schema), _ident(t.name))) for t in tables)
        steps: Dict[Tuple[str, str, str, int], List[Tuple[Any, int, float]]] = {}
        for schema, table, column, stats, key, equal, distinct_in_range in self.fetch_within(
                session, HISTOGRAMS % objects, deadline - time.monotonic()):
            steps.setdefault((schema, table, column, stats), []).append((key, equal, distinct_in_range))
        index_of = {(t.schema, t.name): i for i, t in enumerate(tables)}
        found: Dict[int, Dict[str, Optional[List[str]]]] = {}
        for (schema, table, column, _), histogram in steps.items():
            if (schema, table) not in index_of:
                continue
            answers = found.setdefault(index_of[(schema, table)], {})
            if answers.get(column):
                continue  # another statistics object gave them already
            if any(between for _, _, between in histogram) or len(histogram) > MAX_VALUES + 1:
                answers.setdefault(column, None)  # values between the steps: more than the keys
                continue
            counts = sorted(((key, int(equal)) for key, equal, _ in histogram if key is not None),
                            key=lambda pair: -pair[1])
            answers[column] = category(counts)
        return found

    def bounded_values_query(self, tables: Sequence[Tuple[int, "Relation", List["Column"]]], rows: int) -> str:
        parts = []
        for index, table, columns in tables:
            source = "%s.%s" % (_ident(table.schema), _ident(table.name))
            parts.append("SELECT %d AS i, -1 AS c, CAST(NULL AS NVARCHAR(%d)) AS v, COUNT(*) AS n"
                         " FROM (SELECT TOP %d 1 AS x FROM %s) r" % (index, VALUE_CHARS, rows + 1, source))
            for position, column in enumerate(columns):
                parts.append(
                    "SELECT * FROM (SELECT TOP %d %d AS i, %d AS c, LEFT(CONVERT(NVARCHAR(MAX), v), %d) AS v,"
                    " COUNT(*) AS n FROM (SELECT TOP %d %s AS v FROM %s) r WHERE v IS NOT NULL GROUP BY v"
                    " ORDER BY COUNT(*) DESC) d%d_%d"
                    % (MAX_VALUES + 1, index, position, VALUE_CHARS, rows + 1, _ident(column.name), source,
                       index, position))
        return " UNION ALL ".join(parts)

    def fetch_within(self, session: "Session", sql: str, seconds: float, params: Any = None) -> List[Tuple]:
        # the statements are bounded by TOP; the server has no per-statement
        # time limit to give them
        return self.sample_rows(session, sql)

    def sample_query(self, tables: Sequence[Tuple[int, "Relation"]], careful: bool = False) -> str:
        parts = []
        null = "CAST(NULL AS NVARCHAR(%d))" % (SAMPLE_VALUE_CHARS + 1)
        for index, table, values in padded_samples(tables, _sample_value, null):
            columns = "".join(", %s AS v%d" % (value, number) for number, value in enumerate(values))
            parts.append("SELECT TOP %d %d AS i%s FROM %s.%s"
                         % (SAMPLE_ROWS, index, columns, _ident(table.schema), _ident(table.name)))
        return " UNION ALL ".join(parts)

    def sample_rows(self, session: "Session", sql: str) -> List[Tuple]:
        session.execute("SAVE TRANSACTION velto_sample")
        try:
            return session.fetch(sql)
        except Exception:
            if not session.discard:
                session.execute("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION velto_sample")
            raise


def _ident(name: str) -> str:
    return "[" + name.replace("]", "]]") + "]"


def _literal(value: str) -> str:
    return "N" + sql_string(value)


# Descriptions (MS_Description) of tables, views and their columns.
COMMENTS = """
SELECT OBJECT_SCHEMA_NAME(ep.major_id), OBJECT_NAME(ep.major_id), c.name, CONVERT(NVARCHAR(4000), ep.value)
FROM sys.extended_properties ep
LEFT JOIN sys.columns c ON c.object_id = ep.major_id AND c.column_id = ep.minor_id
WHERE ep.class = 1 AND ep.name = N'MS_Description' AND (ep.minor_id = 0 OR c.name IS NOT NULL)
"""
# The histogram steps of every statistics object that leads with a text
# column of the given tables: key, rows equal to it, distinct values between
# it and the step before.
HISTOGRAMS = """
SELECT OBJECT_SCHEMA_NAME(s.object_id), OBJECT_NAME(s.object_id), c.name, s.stats_id,
       LEFT(CONVERT(NVARCHAR(MAX), h.range_high_key), %d), h.equal_rows, h.distinct_range_rows
FROM sys.stats s
JOIN sys.stats_columns sc ON sc.object_id = s.object_id AND sc.stats_id = s.stats_id AND sc.stats_column_id = 1
JOIN sys.columns c ON c.object_id = sc.object_id AND c.column_id = sc.column_id
CROSS APPLY sys.dm_db_stats_histogram(s.object_id, s.stats_id) h
WHERE s.object_id IN (%%s) AND TYPE_NAME(c.system_type_id) IN ('char', 'varchar', 'nchar', 'nvarchar')
ORDER BY 1, 2, 3, 4, h.step_number
""" % VALUE_CHARS


def _sample_value(column: "Column") -> str:
    """A column's value as text, cut short; binary values in hexadecimal, as
    results show them."""
    ident = _ident(column.name)
    lowered = column.type.lower()
    if lowered.startswith(("binary", "varbinary", "image", "timestamp", "rowversion")):
        expr = "CONVERT(VARCHAR(MAX), CONVERT(VARBINARY(MAX), %s), 1)" % ident
    elif lowered.startswith(("geography", "geometry", "hierarchyid")):
        expr = "%s.ToString()" % ident
    else:
        expr = "CONVERT(NVARCHAR(MAX), %s)" % ident
    return "LEFT(%s, %d)" % (expr, SAMPLE_VALUE_CHARS + 1)



DIALECT = MSSQL()
