"""A newcomer's first hour, through the installed `velto-ai` against the test
PostgreSQL and MariaDB: every failure a user can cause in the README's flows
ends in one line on standard error (or one finding in check's report) that
says what went wrong and what to do, with the README's exit status, no
traceback, and nothing left behind: no stray file or directory, database,
login or process. And what those flows promise: plain URLs, the demo in the
database its URL names and its removal, a set-up that goes on after Ctrl-C
or a breakage, the command line's .env, and replays that cost nothing."""

import json
import os
import shutil
import signal
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

from support.environments import DEFAULT_PACKAGES, build_wheel
from support.package_index import WheelIndex
from support.processes import wait_until, with_variable
from support.servers import free_port

VELTO_AI = str(Path(sys.executable).parent / "velto-ai")
RUN_MARK = "VELTO_TEST_RUN"  # every process a run starts inherits it


@pytest.fixture
def shell(tmp_path):
    """A clean shell's environment in a directory of its own: no model, no
    database, our own ledger and no code environment."""
    env = {name: value for name, value in os.environ.items() if not name.startswith(("VELTO_", "OPENAI_", "PIP_"))}
    env.update(VELTO_USAGE_DB=str(tmp_path / "usage.sqlite3"), VELTO_ENV_DIR=str(tmp_path / "no-env"),
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    cwd = tmp_path / "here"
    cwd.mkdir()
    return env, cwd


def velto_ai(env, cwd, *arguments):
    """Runs the command; `stray` lists the processes it left running."""
    marker = uuid.uuid4().hex
    done = subprocess.run([VELTO_AI, *arguments], capture_output=True, text=True, cwd=cwd, timeout=300,
                          env=dict(env, **{RUN_MARK: marker}))
    done.stray = wait_until(lambda: not with_variable(RUN_MARK, marker), timeout=10) is not True and \
        with_variable(RUN_MARK, marker)
    return done


def files_in(directory):
    return sorted(str(path.relative_to(directory)) for path in Path(directory).rglob("*"))


def server_state(postgresql_server):
    return (postgresql_server.admin_query("SELECT datname FROM pg_database ORDER BY 1"),
            postgresql_server.admin_query("SELECT rolname FROM pg_roles ORDER BY 1"))


def one_error_line(done, status, *words):
    """The error is the last line of standard error, and the only one (the
    lines before it say what was being done)."""
    assert done.returncode == status, done.stdout + done.stderr
    assert "Traceback" not in done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert [line for line in lines if line.startswith("velto-ai: ")] == lines[-1:], done.stderr
    for word in words:
        assert word in lines[-1]


# -- what the user gave, refused in one line --------------------------------------------


def no_ledger(here):
    (here / "notes.txt").write_text("my notes\n")
    return ["usage"], {"VELTO_USAGE_DB": str(here / "notes.txt")}


def bad_dotenv(here):
    (here / ".env").write_bytes(b"VELTO_MODEL_NAME=gpt-4o-mini\nSHOP=caf\xe9\n")
    return ["usage"], {}


def a_file(here):
    (here / "afile").write_text("")
    return here / "afile"


def broken_environment(here):
    (here / "broken").mkdir()
    (here / "broken" / "pyvenv.cfg").write_text("home = /nowhere\n")
    return ["install", "--env", "broken", "seaborn"], {}


def demo(url, **env):
    """A demo run on the URL that url(PostgreSQL, MariaDB) gives."""
    return lambda here, pg, my: (["demo", "--workdir", "work", "--database-url", url(pg, my)], env)


def their_database(pg):
    pg.create_database("nu_demo_theirs", ["CREATE TABLE orders (id int)"])
    return pg.admin_url("nu_demo_theirs")


FAILURES = [
    # (what, arguments and environment from (case directory, PostgreSQL, MariaDB), status, words of the line)
    ("demo: a MySQL URL",
     demo(lambda pg, my: my.admin_url("shop")), 2,
     ["--database-url must be a PostgreSQL URL such as postgresql+psycopg://", "not a mysql URL"]),
    ("demo: not a URL",
     demo(lambda pg, my: "not a url"), 2, ["--database-url is not a valid SQLAlchemy URL"]),
    ("demo: a driver that is not installed",
     demo(lambda pg, my: pg.admin_url("nu_demo").replace("+psycopg", "+psycopg2")), 2,
     ["--database-url names the driver 'psycopg2'; this connector works with psycopg"]),
    ("demo: nothing at the address",
     demo(lambda pg, my: "postgresql://postgres:pw@127.0.0.1:%d/nu_demo" % free_port()), 1,
     ["not reachable at 127.0.0.1:", "Connection refused. Is the server running, and are the host and port in "
                                     "--database-url right?"]),
    ("demo: a wrong password",
     demo(lambda pg, my: "postgresql://postgres:wrong@127.0.0.1:%d/nu_demo" % pg.port), 1,
     ["refused the login: FATAL: password authentication failed", "Check the user name and password in "
                                                                   "--database-url."]),
    ("demo: an account that may not make the database",
     demo(lambda pg, my: pg.url("nu_demo_denied").replace("+psycopg", "")), 1,
     ["cannot load the sample shop in PostgreSQL at", "permission denied to create database",
      "--database-url must be an administrator's"]),
    ("demo: a database with tables of its own",
     demo(lambda pg, my: their_database(pg)), 2,
     ['the database "nu_demo_theirs" already has tables of its own named orders']),
    ("demo: a database name it will not write into statements",
     demo(lambda pg, my: pg.admin_url("nu-demo")), 2, ["must be letters, digits and _", "'nu-demo'"]),
    ("demo: a model server without its key",
     demo(lambda pg, my: pg.admin_url("nu_demo"), OPENAI_BASE_URL="http://127.0.0.1:9/v1"), 2,
     ["OPENAI_BASE_URL names a model server, but OPENAI_API_KEY is not set: set it too"]),
    ("demo: --workdir is a file",
     lambda here, pg, my: (["demo", "--workdir", str(a_file(here)), "--database-url", pg.admin_url("nu_demo")], {}),
     2, ["is a file; give a directory"]),
    ("demo: --remove without the server",
     lambda here, pg, my: (["demo", "--remove"], {}), 2, ["give the --database-url the demo ran with"]),
    ("init: a file",
     lambda here, pg, my: (["init", str(a_file(here))], {}), 2, ["is a file, not a code environment: give a directory"]),
    ("init: a directory under a file",
     lambda here, pg, my: (["init", str(a_file(here) / "env")], {}), 2, ["cannot make a code environment in"]),
    ("install: no environment yet, --env after the command",
     lambda here, pg, my: (["install", "--env", "missing", "seaborn"], {}), 2,
     ["no code environment at missing: run `velto-ai init missing` first"]),
    ("install: an environment whose set-up broke off",
     lambda here, pg, my: broken_environment(here), 2,
     ["does not work (its set-up was interrupted?): run `velto-ai init broken` to repair it"]),
    ("usage: a ledger that is no ledger",
     lambda here, pg, my: no_ledger(here), 1,
     ["file is not a database", "VELTO_USAGE_DB names the ledger's file"]),
    ("any command: a .env that is not UTF-8",
     lambda here, pg, my: bad_dotenv(here), 2,
     ["/.env is not UTF-8 text (byte 0xe9 at offset 37): save it as UTF-8"]),
]


@pytest.mark.parametrize("build, status, words", [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES])
def test_a_failure_is_one_line_that_says_what_to_do(shell, postgresql_server, mariadb_server, build, status, words):
    env, here = shell
    arguments, more = build(here, postgresql_server, mariadb_server)
    files, state = files_in(here), server_state(postgresql_server)
    done = velto_ai(dict(env, **more), here, *arguments)
    one_error_line(done, status, *words)
    assert files_in(here) == files and server_state(postgresql_server) == state and not done.stray


@pytest.mark.parametrize("where", ["before", "after"])
def test_ask_without_the_models_key_stops_in_one_line_and_makes_no_media_directory(
        shell, postgresql_server, analysis_environment, where):
    # --env before or after the command; the model's settings are read before
    # the media directory is made, so nothing is left behind
    env, here = shell
    env = dict(env, VELTO_POSTGRES_URL=postgresql_server.create_database("nu_ask"),
               OPENAI_BASE_URL="http://127.0.0.1:9/v1")
    options = ["--env", analysis_environment.path]
    arguments = (options + ["ask"] if where == "before" else ["ask"] + options) + ["--engine", "pg", "How many?"]
    done = velto_ai(env, here, *arguments)
    one_error_line(done, 2, "velto-ai: could not create the agent: OPENAI_API_KEY is not set",
                   "OPENAI_BASE_URL names your own model server: set OPENAI_API_KEY too")
    assert files_in(here) == [] and not done.stray


# -- check: what is wrong with each database, told apart --------------------------------


@pytest.fixture(scope="module")
def shadowed_login(mariadb_server):
    """A login for any host ('nu_shadowed'@'%') on a server that has an
    anonymous account for 127.0.0.1, which takes that login first. Only
    accounts of host '%' are shadowed: the tests' velto_app@127.0.0.1 is not."""
    mariadb_server.create_database("nu_check")
    mariadb_server.admin_execute(["CREATE USER 'nu_shadowed'@'%' IDENTIFIED BY 'shadowed-pw'",
                                  "GRANT SELECT ON nu_check.* TO 'nu_shadowed'@'%'",
                                  "CREATE USER ''@'127.0.0.1'"])
    yield mariadb_server.url("nu_check", "nu_shadowed", "shadowed-pw")
    mariadb_server.admin_execute(["DROP USER ''@'127.0.0.1'", "DROP USER 'nu_shadowed'@'%'"])


CHECKS = [
    # (what, the variable, its value from (PostgreSQL, MariaDB, the shadowed login, the case directory), words)
    ("MariaDB: a wrong password", "VELTO_MYSQL_URL",
     lambda pg, my, shadowed, here: my.url("nu_check", password="wrong"),
     ["the server at 127.0.0.1:", "refused the login: (1045) Access denied for user 'velto_app'@'127.0.0.1'",
      "Check the user name and password in VELTO_MYSQL_URL."]),
    ("MariaDB: a login an anonymous account takes", "VELTO_MYSQL_URL",
     lambda pg, my, shadowed, here: shadowed,
     ["refused the login", "The server has an anonymous account ''@'127.0.0.1', which takes logins from 127.0.0.1 "
      "before 'nu_shadowed'@'%' is looked at: drop it (DROP USER ''@'127.0.0.1';) or make the login for that host "
      "too ('nu_shadowed'@'127.0.0.1')."]),
    ("MySQL URL without a database", "VELTO_MYSQL_URL",
     lambda pg, my, shadowed, here: my.url(None),
     ["VELTO_MYSQL_URL names no database", "add /dbname to it, as in mysql+pymysql://"]),
    ("MySQL URL at PostgreSQL's port", "VELTO_MYSQL_URL",
     lambda pg, my, shadowed, here: "mysql://velto_app:pw@127.0.0.1:%d/shop" % pg.port,
     ["127.0.0.1:{port} took the connection but did not answer as a MySQL/MariaDB server within 2 s "
      "(VELTO_SQL_CONNECT_TIMEOUT): is that the MySQL/MariaDB server's port?"]),
    ("PostgreSQL: nothing at the address", "VELTO_POSTGRES_URL",
     lambda pg, my, shadowed, here: "postgresql://velto_app:pw@127.0.0.1:%d/shop" % free_port(),
     ["not reachable at 127.0.0.1:", ": Connection refused. Is the server running, and are the host and port in "
                                     "VELTO_POSTGRES_URL right?"]),
    ("PostgreSQL: no such database", "VELTO_POSTGRES_URL",
     lambda pg, my, shadowed, here: pg.url("nu_nonesuch"),
     ['cannot open the database for this login: FATAL: database "nu_nonesuch" does not exist. Check the database '
      "name after the last / in VELTO_POSTGRES_URL"]),
    ("PostgreSQL URL at MariaDB's port", "VELTO_POSTGRES_URL",
     lambda pg, my, shadowed, here: "postgresql://velto_app:pw@127.0.0.1:%d/shop" % my.port,
     ["answered, but not as a PostgreSQL server: is that the PostgreSQL server's port?"]),
    ("MS SQL Server: nothing at the address, in words", "VELTO_MSSQL_URL",
     lambda pg, my, shadowed, here: "mssql://sa:pw@127.0.0.1:%d/shop" % free_port(),
     ["not reachable at 127.0.0.1:", ": (20009) DB-Lib error message 20009, severity 9: Unable to connect: "]),
    ("results directory that is a file", "VELTO_SQL_RESULTS_DIR",
     lambda pg, my, shadowed, here: str(a_file(here)),
     ["VELTO_SQL_RESULTS_DIR is {value}, which is not a directory"]),
]
HEADINGS = {"VELTO_MYSQL_URL": "MySQL/MariaDB (VELTO_MYSQL_URL)", "VELTO_POSTGRES_URL": "PostgreSQL (VELTO_POSTGRES_URL)",
            "VELTO_MSSQL_URL": "MS SQL Server (VELTO_MSSQL_URL)",
            "VELTO_SQL_RESULTS_DIR": "Result files (VELTO_SQL_RESULTS_DIR)"}


def report_part(stdout, heading):
    """The heading's verdict and its finding lines, joined."""
    lines = stdout.splitlines()
    start = next(number for number, line in enumerate(lines) if line.startswith(heading + ": "))
    end = next((number for number in range(start + 1, len(lines)) if not lines[number].startswith("  ")), len(lines))
    return lines[start][len(heading) + 2:], " ".join(line.strip() for line in lines[start + 1:end])


def filled(words, value):
    """Words with {value} and the {port} of the value's URL put in."""
    from sqlalchemy.engine import make_url

    return words.format(value=value, port=make_url(value).port if "://" in value else None)


def runs_of(cases):
    """The cases in as few check runs as can hold them: one value per variable a run."""
    runs = []
    for case in cases:
        run = next((run for run in runs if case[1] not in {other[1] for other in run}), None)
        if run is None:
            runs.append([case])
        else:
            run.append(case)
    return runs


def test_check_tells_each_problem_apart(shell, postgresql_server, mariadb_server, shadowed_login):
    env, here = shell
    env["VELTO_SQL_CONNECT_TIMEOUT"] = "2"
    for run in runs_of(CHECKS):
        values = {variable: value(postgresql_server, mariadb_server, shadowed_login, here)
                  for _, variable, value, _ in run}
        done = velto_ai(dict(env, **values), here, "check")
        assert done.returncode == 1 and "Traceback" not in done.stdout + done.stderr
        assert not done.stray
        waits = done.stderr.splitlines()  # a line before each wait, saying for what and how long
        assert all(line.startswith("Checking ") and line.endswith(
            " (waiting up to 2 s, VELTO_SQL_CONNECT_TIMEOUT) ...") for line in waits), done.stderr
        for what, variable, value, words in run:
            verdict, finding = report_part(done.stdout, HEADINGS[variable])
            assert verdict == "PROBLEM", what
            for word in words:
                assert filled(word, values[variable]) in finding, (what, finding)
            assert "b'" not in finding and "\\n" not in finding and "pw@" not in finding, what


# -- the demo in your own server: the database its URL names, and removing it -------------


def test_demo_uses_the_database_its_plain_url_names_counts_a_replay_free_and_removes_it(
        shell, postgresql_server, analysis_environment):
    env, here = shell
    (here / "work").mkdir()
    os.symlink(analysis_environment.path, here / "work" / "env")  # the environment the tests made already
    url = postgresql_server.admin_url("nu_demo_named").replace("postgresql+psycopg://", "postgresql://")
    before = server_state(postgresql_server)

    done = velto_ai(env, here, "demo", "--workdir", "work", "--database-url", url)
    assert done.returncode == 0, done.stderr
    assert ('Loading the sample shop into your PostgreSQL at 127.0.0.1:%d: a new database "nu_demo_named" and the '
            "login velto_demo_reader, which can only read it. Run the same command with --remove to drop them."
            % postgresql_server.port) in done.stderr.splitlines()
    assert "Answer: Revenue grew from EUR " in done.stdout and not done.stray
    databases, roles = server_state(postgresql_server)
    assert set(databases) - set(before[0]) == {("nu_demo_named",)}  # and no velto_demo_shop
    assert postgresql_server.admin_query("SELECT count(*) FROM orders", "nu_demo_named") == [(2100,)]
    postgresql_server.admin_engine("nu_demo_named").dispose()  # no session of ours keeps it

    # a replay: its tokens are counted, it costs nothing, and usage says it was one
    summary = json.loads(velto_ai(env, here, "usage", "--json").stdout)
    assert (summary["questions"], summary["replays"], summary["cost"]) == (1, 1, 0.0) and summary["tokens"] > 10000
    assert velto_ai(env, here, "usage").stdout.splitlines()[0] == \
        "Questions:      1 (1 of them replays of a recorded session, at no cost)"

    done = velto_ai(env, here, "demo", "--database-url", url, "--remove")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ('Removed from PostgreSQL at 127.0.0.1:%d: the database "nu_demo_named"; the login '
                           "velto_demo_reader.\n" % postgresql_server.port)
    databases, roles = server_state(postgresql_server)
    assert databases == before[0] and ("velto_demo_reader",) not in roles
    done = velto_ai(env, here, "demo", "--database-url", url, "--remove")
    assert done.stdout == "Nothing of the demo's is in PostgreSQL at 127.0.0.1:%d.\n" % postgresql_server.port


# -- init: Ctrl-C in the middle, a broken environment, and --env after the command ------------


@pytest.fixture(scope="module")
def analysis_wheels(tmp_path_factory):
    """Stand-ins for the six analysis packages, tiny and importable, so that a
    set-up installs them in seconds and without the network."""
    directory = tmp_path_factory.mktemp("analysis-wheels")
    modules = {"scikit-learn": "sklearn"}
    for name in DEFAULT_PACKAGES:
        build_wheel(directory, name, name, package=modules.get(name))
    return str(directory)


def test_init_goes_on_after_ctrl_c_and_repairs_a_broken_environment(shell, analysis_wheels, small_wheels):
    env, here = shell
    target = here / "env"
    with WheelIndex(analysis_wheels, hold={"statsmodels"}) as index:
        env.update(index.environ())
        marker = uuid.uuid4().hex
        # Ctrl-C reaches the whole foreground group: velto-ai and its pip
        child = subprocess.Popen([VELTO_AI, "init", str(target)], env=dict(env, **{RUN_MARK: marker}), cwd=here,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            assert index.held.wait(120), "pip never asked for statsmodels"
            os.killpg(child.pid, signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        index.release()
        assert child.returncode == 130 and "Traceback" not in out + err
        assert err.splitlines()[-1] == ("velto-ai: interrupted: run `velto-ai init %s` again to go on where it "
                                        "stopped" % target)
        assert wait_until(lambda: not with_variable(RUN_MARK, marker), timeout=10) is True

        done = velto_ai(env, here, "init", str(target))
        assert done.returncode == 0, done.stdout + done.stderr
        lines = done.stdout.splitlines()
        assert "Going on with the set-up of %s: installing statsmodels, pandas, scipy ..." % target in lines
        assert lines[-1] == "Code environment ready: %s" % target

        # pip gone from it (a set-up cut short while making it): made again in place
        shutil.rmtree(next(target.glob("lib/python*/site-packages/pip")))
        done = velto_ai(env, here, "init", "--env", str(target))
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.splitlines()[0] == \
            "Repairing the code environment in %s (its interpreter or pip did not run) ..." % target
        assert "Going on" not in done.stdout  # the packages stayed
        assert done.stdout.splitlines()[-1] == "Code environment ready: %s" % target

        done = velto_ai(env, here, "install", "--env", str(target), small_wheels.one)
        assert done.returncode == 0 and done.stdout.endswith("Installed: %s\n" % small_wheels.one), done.stderr


# -- .env: read by the command line, named when it cannot be -----------------------------


def test_the_command_line_reads_the_dotenv_of_its_directory_or_above(shell, tmp_path):
    env, here = shell
    ledger = tmp_path / "from-dotenv.sqlite3"
    (here / ".env").write_text("VELTO_USAGE_DB=%s\n" % ledger)
    (here / "project").mkdir()
    del env["VELTO_USAGE_DB"]
    assert json.loads(velto_ai(env, here / "project", "usage", "--json").stdout)["ledger"] == str(ledger)
    env["VELTO_USAGE_DB"] = str(tmp_path / "set.sqlite3")  # what is set wins
    assert json.loads(velto_ai(env, here, "usage", "--json").stdout)["ledger"] == str(tmp_path / "set.sqlite3")
    assert ".env" in velto_ai(env, here, "--help").stdout
    assert velto_ai(env, here / "project", "check").stdout.splitlines()[0] == \
        "Settings file: %s (read; variables already set win over it)" % (here / ".env")


def test_a_host_script_with_a_dotenv_that_is_not_utf8_is_told_which_file(shell):
    env, here = shell
    (here / ".env").write_bytes(b"SHOP=caf\xe9\n")
    (here / "host.py").write_text("import velto_ai_sdk.agent\n")
    done = subprocess.run([sys.executable, "host.py"], capture_output=True, text=True, cwd=here, env=env)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9 in position 8: invalid continuation byte in %s "
        "(save it as UTF-8)" % (here / ".env"))
