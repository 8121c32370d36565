"""MS SQL Server through the same code, live where a server is given.

SQL Server cannot run on this project's machines; set VELTO_MSSQL_URL (for
example mssql+pymssql://sa:password@host:1433/master) to run these.
"""

from __future__ import annotations

import os

import pytest

from velto_ai_sdk import sqltool

MSSQL_URL = os.environ.get("VELTO_MSSQL_URL", "")

pytestmark = pytest.mark.skipif(not MSSQL_URL, reason="VELTO_MSSQL_URL is not set: no MS SQL Server to test against")


@pytest.fixture
def mssql(sql_env):
    sql_env.set(VELTO_MSSQL_URL=MSSQL_URL)


def test_rows_and_bound(mssql, sql_env):
    sql_env.set(VELTO_SQL_MAX_ROWS="5")
    lines = sqltool.execute_mssql_query(
        "SELECT TOP 1000 ROW_NUMBER() OVER (ORDER BY (SELECT NULL)) AS n FROM sys.all_objects a CROSS JOIN sys.all_objects b"
    ).splitlines()
    assert lines[:6] == ["n", "1", "2", "3", "4", "5"]
    assert "more rows exist" in lines[6]
    # the cancelled result must leave the connection usable
    assert sqltool.execute_mssql_query("SELECT 1 AS one").splitlines()[:-1] == ["one", "1", "(1 row)"]


def test_changes_are_rolled_back(mssql):
    text = sqltool.execute_mssql_query("CREATE TABLE velto_probe (id int); INSERT INTO velto_probe VALUES (1)")
    assert text.startswith(("OK", "Error"))
    assert sqltool.execute_mssql_query("SELECT OBJECT_ID('velto_probe') AS id").splitlines()[1] == "NULL"
    text = sqltool.execute_mssql_query("COMMIT; CREATE TABLE velto_probe (id int)")
    assert sqltool.execute_mssql_query("SELECT OBJECT_ID('velto_probe') AS id").splitlines()[1] == "NULL"


def test_errors_and_time_limit(mssql, sql_env):
    assert sqltool.execute_mssql_query("SELEC 1").startswith("Error: ")
    sql_env.set(VELTO_SQL_TIMEOUT="1")
    text = sqltool.execute_mssql_query("WAITFOR DELAY '00:00:30'")
    assert text.startswith("Error: ") and "\n" not in text
    assert sqltool.execute_mssql_query("SELECT 1 AS one").splitlines()[1] == "1"


def test_schema(mssql):
    text = sqltool.get_mssql_db_schema()
    assert text.startswith("MS SQL Server database ")
    assert not text.startswith("Error")


def test_schema_comments_and_value_lists(mssql, sql_env):
    sql_env.set(VELTO_SQL_ALLOW_WRITES="1")
    made = sqltool.execute_mssql_query(
        "CREATE TABLE velto_probe_values (id int PRIMARY KEY, status varchar(10));"
        " INSERT INTO velto_probe_values VALUES (1, 'paid'), (2, 'paid'), (3, 'sent');"
        " EXEC sp_addextendedproperty N'MS_Description', N'One row per order', N'SCHEMA', N'dbo', N'TABLE',"
        " N'velto_probe_values';"
        " EXEC sp_addextendedproperty N'MS_Description', N'paid or sent', N'SCHEMA', N'dbo', N'TABLE',"
        " N'velto_probe_values', N'COLUMN', N'status'")
    assert made.startswith("OK"), made
    try:
        sql_env.set(VELTO_SQL_ALLOW_WRITES=None, VELTO_SQL_SCHEMA_MAX_CHARS="10000000")
        block = sqltool.get_mssql_db_schema().split("\nTABLE velto_probe_values", 1)[1].split("\nTABLE ", 1)[0]
        assert "\n  comment: One row per order\n" in block
        assert "\n  comment on status: paid or sent\n" in block
        assert "\n  values of status: paid | sent\n" in block
    finally:
        sql_env.set(VELTO_SQL_ALLOW_WRITES="1")
        sqltool.execute_mssql_query("DROP TABLE velto_probe_values")
