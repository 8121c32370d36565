"""The velto-ai command line, run as the installed console script, against
the scripted model server, the test PostgreSQL and a real code environment."""

import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from velto_ai_sdk.scripted_model import error_reply, text_reply, tool_call_reply

VELTO_AI = str(Path(sys.executable).parent / "velto-ai")
ANSWER_FIELDS = {"question", "text", "data", "queries", "scripts", "images", "tokens", "cost", "seconds", "error",
                 "media_path"}
QUERY = "SELECT count(*) AS orders FROM orders"
SHOP = [
    "CREATE TABLE orders (id integer PRIMARY KEY, amount numeric(8, 2) NOT NULL)",
    "INSERT INTO orders VALUES (1, 10.00), (2, 32.50), (3, 7.25)",
]


@pytest.fixture
def cli_env(tmp_path):
    """The environment of a clean shell: no model, no database, our own ledger."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("VELTO_", "OPENAI_"))}
    env["VELTO_USAGE_DB"] = str(tmp_path / "usage.sqlite3")
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def velto_ai(env, *arguments, cwd=None, input=None):
    return subprocess.run([VELTO_AI, *arguments], capture_output=True, text=True, env=env, cwd=cwd, input=input)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("command", [[], ["init"], ["install"], ["ask"], ["chat"], ["usage"], ["check"], ["demo"]])
def test_help_on_every_command(cli_env, command):
    done = velto_ai(cli_env, *command, "--help")
    assert done.returncode == 0 and done.stdout.startswith("usage: velto-ai")


class TestFailuresBeforeAnyWork:
    def test_bad_engine(self, cli_env):
        done = velto_ai(cli_env, "ask", "--engine", "oracle", "How many orders?")
        assert done.returncode == 2
        assert "invalid choice: 'oracle'" in done.stderr and done.stdout == ""

    def test_no_database_configured(self, cli_env):
        done = velto_ai(cli_env, "ask", "--engine", "postgresql", "How many orders?")
        assert (done.returncode, done.stdout) == (2, "")
        assert done.stderr.startswith("velto-ai: no PostgreSQL database is configured: set VELTO_POSTGRES_URL")

    def test_no_code_environment(self, cli_env, tmp_path):
        cli_env["VELTO_POSTGRES_URL"] = "postgresql+psycopg://nobody@127.0.0.1:1/none"
        done = velto_ai(cli_env, "--env", str(tmp_path / "missing"), "ask", "--engine", "postgresql", "Q?")
        assert done.returncode == 2
        assert "run `velto-ai init %s` first" % (tmp_path / "missing") in done.stderr  # the --env given
        done = velto_ai(cli_env, "--env", str(tmp_path / "missing"), "install", "seaborn")
        assert done.returncode == 2 and "run `velto-ai init %s` first" % (tmp_path / "missing") in done.stderr


class TestEnvironmentCommands:
    def test_init_on_a_ready_environment(self, cli_env, analysis_environment):
        done = velto_ai(cli_env, "init", analysis_environment.path)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "Code environment ready: %s\n" % analysis_environment.path

    def test_init_on_a_directory_that_is_no_environment(self, cli_env, tmp_path):
        (tmp_path / "notes.txt").write_text("mine")
        done = velto_ai(cli_env, "init", str(tmp_path))
        assert done.returncode == 2
        assert done.stderr == ("velto-ai: %s is a folder of other things, not a code environment (it has no "
                               "pyvenv.cfg): give a new or empty directory\n" % tmp_path)
        assert os.listdir(tmp_path) == ["notes.txt"]

    def test_install_reports_pips_failure(self, cli_env, analysis_environment, small_wheels):
        env_option = ["--env", analysis_environment.path]
        done = velto_ai(cli_env, *env_option, "install", small_wheels.three)
        assert done.returncode == 0 and done.stdout.endswith("Installed: %s\n" % small_wheels.three)
        done = velto_ai(cli_env, *env_option, "install", small_wheels.missing)
        assert done.returncode == 1
        assert done.stderr.strip().endswith("velto-ai: pip failed to install %r (exit status 1)" % small_wheels.missing)


class TestAsk:
    @pytest.fixture
    def shop(self, postgresql_server, cli_env):
        cli_env["VELTO_POSTGRES_URL"] = postgresql_server.create_database("cli_shop", SHOP)
        cli_env["VELTO_MODEL_NAME"] = "gpt-4o-mini"
        return cli_env

    def script(self, media):
        chart = str(media / "orders.png")
        code = ("import matplotlib\nmatplotlib.use('Agg')\nimport matplotlib.pyplot as plt\n"
                "plt.bar(['orders'], [3])\nplt.savefig(%r)\n" % chart)
        answer = json.dumps({"answer": "There are 3 orders.", "sql_queries": [QUERY], "python-code": code,
                             "image_url": chart})
        return [
            tool_call_reply([("ExecutePostgresSQLQuery", {"sql_query": QUERY})], prompt_tokens=900, completion_tokens=20),
            tool_call_reply([("ExecutePythonCode", {"code": code})], prompt_tokens=1000, completion_tokens=60),
            text_reply(answer, prompt_tokens=1100, completion_tokens=40),
        ], chart

    def test_answer_images_and_usage(self, shop, analysis_environment, scripted_chat_server, tmp_path):
        media = tmp_path / "media"
        replies, chart = self.script(media)
        server = scripted_chat_server(replies)
        shop.update(server.environ("sk-cli"))
        done = velto_ai(shop, "--env", analysis_environment.path, "ask", "--engine", "postgresql",
                        "--media", str(media), "How many orders are there?")
        assert done.returncode == 0, done.stderr
        assert done.stdout == "There are 3 orders.\nImage: %s\n" % chart
        assert "3" in server.chat_bodies[1]["messages"][-1]["content"]  # the query really ran

        done = velto_ai(shop, "usage", "--json")
        summary = json.loads(done.stdout)
        assert (summary["questions"], summary["tokens"]) == (1, 900 + 20 + 1000 + 60 + 1100 + 40)
        assert summary["cost"] > 0

    def test_json_output_and_instructions(self, shop, analysis_environment, scripted_chat_server, tmp_path):
        media = tmp_path / "media"
        replies, chart = self.script(media)
        server = scripted_chat_server(replies)
        shop.update(server.environ("sk-cli"))
        done = velto_ai(shop, "--env", analysis_environment.path, "ask", "--engine", "postgresql", "--json",
                        "--media", str(media), "--instructions", 'Answer as {"answer": ...}', "How many orders?")
        assert done.returncode == 0, done.stderr
        printed = json.loads(done.stdout)
        assert set(printed) == ANSWER_FIELDS and printed["error"] is None
        assert printed["data"]["answer"] == "There are 3 orders." and printed["text"] == replies[-1].content
        assert [query["sql"] for query in printed["queries"]] == [QUERY] and "3" in printed["queries"][0]["result"]
        assert printed["images"] == [chart]
        assert printed["tokens"] == 900 + 20 + 1000 + 60 + 1100 + 40
        assert server.chat_bodies[0]["messages"][0]["content"].endswith(
            'Answer as {"answer": ...}\n            It is very important you follow all those instructions. '
            "I insist, It is very important you follow all those instructions")

    @pytest.mark.parametrize("arguments, setting, seen", [
        ([], None, "warm"), (["--cold"], None, "cold"), ([], "0", "cold")])
    def test_scripts_run_warm_unless_told_otherwise(self, shop, analysis_environment, scripted_chat_server,
                                                    tmp_path, arguments, setting, seen):
        code = "print('warm' if b'warm_worker' in open('/proc/self/cmdline', 'rb').read() else 'cold')"
        server = scripted_chat_server([tool_call_reply([("ExecutePythonCode", {"code": code})]),
                                       text_reply(json.dumps({"answer": "done"}))])
        shop.update(server.environ("sk-cli"))
        if setting is not None:
            shop["VELTO_CODE_WARM"] = setting
        done = velto_ai(shop, "--env", analysis_environment.path, "ask", "--engine", "postgresql",
                        "--media", str(tmp_path / "media"), *arguments, "Warm?")
        assert done.returncode == 0, done.stderr
        assert server.chat_bodies[1]["messages"][-1]["content"] == seen + "\n"

    def test_model_server_down(self, shop, analysis_environment, tmp_path):
        shop.update(OPENAI_BASE_URL="http://127.0.0.1:%d/v1" % free_port(), OPENAI_API_KEY="sk-cli")
        done = velto_ai(shop, "--env", analysis_environment.path, "ask", "--engine", "postgresql",
                        "--media", str(tmp_path), "How many orders?")
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr.strip().startswith(
            "velto-ai: the agent could not answer: could not reach the model service at %s/chat/completions: "
            "Connection error." % shop["OPENAI_BASE_URL"])
        assert json.loads(velto_ai(shop, "usage", "--json").stdout)["questions"] == 0

    def test_no_model_key(self, shop, analysis_environment, tmp_path):
        done = velto_ai(shop, "--env", analysis_environment.path, "ask", "--engine", "postgresql",
                        "--media", str(tmp_path), "How many orders?")
        assert done.returncode == 2
        assert done.stderr.startswith("velto-ai: could not create the agent: ") and "OPENAI_API_KEY" in done.stderr


def test_usage_of_an_empty_ledger(cli_env):
    done = velto_ai(cli_env, "usage")
    assert done.returncode == 0
    assert done.stdout.splitlines()[:3] == ["Questions:      0", "Tokens:         0", "Cost:           $0.000000"]


class TestCheck:
    @pytest.fixture
    def configured(self, postgresql_server, mariadb_server, cli_env, scripted_chat_server, analysis_environment):
        cli_env["VELTO_POSTGRES_URL"] = postgresql_server.create_database("cli_check", SHOP)
        cli_env["VELTO_MYSQL_URL"] = mariadb_server.create_database("cli_check", [])
        cli_env.update(scripted_chat_server([]).environ("sk-check"))
        cli_env["VELTO_ENV_DIR"] = analysis_environment.path
        return cli_env

    def test_everything_fine(self, configured):
        done = velto_ai(configured, "check")
        assert done.returncode == 0, done.stdout + done.stderr
        lines = done.stdout.splitlines()
        assert "PostgreSQL (VELTO_POSTGRES_URL): ok" in lines and "MySQL/MariaDB (VELTO_MYSQL_URL): ok" in lines
        assert "MS SQL Server (VELTO_MSSQL_URL): not configured" in lines
        assert any(line.startswith("  read-only: read-only transaction, rolled back; verified: "
                                   "'CREATE TEMP TABLE velto_check_probe (id int)' was refused") for line in lines)
        assert any(line.startswith("  read-only: read-only session inside an XA transaction, rolled back; verified: ")
                   and "'COMMIT' was refused" in line for line in lines)
        assert any(line.startswith("  account:   velto_app@127.0.0.1, an ordinary account") for line in lines)
        assert "Model: ok" in lines and "Code environment: ok" in lines
        # the sandbox: each layer, and a script that tried the databases' ports for real
        assert "Code sandbox: ok" in lines
        sandbox = lines[lines.index("Code sandbox: ok") + 1:-1]
        assert [line.split(":")[0].strip() for line in sandbox[1:6]] == [
            "landlock", "landlock-network", "landlock-scopes", "seccomp", "namespaces"]
        tried = [line for line in sandbox if line.strip().startswith("tried:")]
        assert len(tried) == 4 and all(line.endswith(": refused") for line in tried), tried
        assert lines[-1] == "All checks passed."

    def test_the_sandbox_off_is_said_plainly(self, configured):
        configured["VELTO_CODE_SANDBOX"] = "off"
        done = velto_ai(configured, "check")
        assert done.returncode == 1
        assert "Code sandbox: PROBLEM" in done.stdout and "off (VELTO_CODE_SANDBOX=off)" in done.stdout
        assert "reading .env in the working directory: NOT refused" in done.stdout

    def test_problems_make_the_status_non_zero(self, configured, postgresql_server):
        configured["VELTO_POSTGRES_URL"] = postgresql_server.admin_url("cli_check")
        configured["VELTO_MYSQL_URL"] = "mysql+pymysql://velto_app:secret-pw@127.0.0.1:%d/x" % free_port()
        configured["OPENAI_BASE_URL"] = configured["OPENAI_API_BASE"] = "http://127.0.0.1:%d/v1" % free_port()
        done = velto_ai(configured, "check")
        assert done.returncode == 1
        out = done.stdout
        assert "PostgreSQL (VELTO_POSTGRES_URL): PROBLEM" in out and "VELTO_SQL_ALLOW_PRIVILEGED=1" in out
        assert "MySQL/MariaDB (VELTO_MYSQL_URL): PROBLEM" in out and "not reachable" in out
        assert "secret-pw" not in out
        assert "Model: PROBLEM" in out and "did not answer" in out
        assert out.splitlines()[-1] == "3 parts need attention."

    def test_nothing_configured(self, cli_env, tmp_path):
        done = velto_ai(cli_env, "--env", str(tmp_path / "none"), "check")
        assert done.returncode == 1
        assert "Databases: PROBLEM" in done.stdout and "none configured" in done.stdout
        assert "run `velto-ai init %s`" % (tmp_path / "none") in done.stdout


class TestAskFailures:
    """A question without an answer, whatever stage failed: the reason on
    standard error, exit status 1, and the same JSON shape with the reason
    in "error"."""

    @pytest.fixture
    def shop(self, postgresql_server, cli_env, analysis_environment, tmp_path):
        cli_env["VELTO_POSTGRES_URL"] = postgresql_server.create_database("cli_shop", SHOP)
        return cli_env, ["--env", analysis_environment.path, "ask", "--engine", "PostgreSQL", "--json",
                         "--media", str(tmp_path / "media"), "How many orders?"]

    def ask(self, shop, server, **env):
        cli_env, arguments = shop
        cli_env.update(server.environ("sk-cli"), **env)
        done = velto_ai(cli_env, *arguments)
        printed = json.loads(done.stdout)
        assert (done.returncode, set(printed)) == (1, ANSWER_FIELDS), done.stderr
        assert done.stderr == "velto-ai: the agent could not answer: %s\n" % printed["error"]
        return printed

    def test_the_model_service_refuses_the_key(self, shop, scripted_chat_server):
        server = scripted_chat_server([], api_key="sk-right")
        printed = self.ask(shop, server)
        assert printed["error"] == ("the model service refused the key (HTTP 401): Incorrect API key provided. "
                                    "You can find your API key at https://platform.openai.com/account/api-keys.")
        assert (printed["text"], printed["tokens"]) == ("", 0)
        assert json.loads(velto_ai(shop[0], "usage", "--json").stdout)["questions"] == 0

    def test_the_model_service_fails(self, shop, scripted_chat_server):
        server = scripted_chat_server([tool_call_reply([("ExecutePostgresSQLQuery", {"sql_query": QUERY})]),
                                       error_reply(500, "The server had an error processing your request.",
                                                   retry=False)])
        printed = self.ask(shop, server)
        assert printed["error"] == "the model service answered HTTP 500: The server had an error processing your request."
        assert [query["sql"] for query in printed["queries"]] == [QUERY]  # what ran before is kept
        assert json.loads(velto_ai(shop[0], "usage", "--json").stdout)["questions"] == 0

    def test_the_database_refuses_the_connection(self, shop, scripted_chat_server):
        server = scripted_chat_server([tool_call_reply([("ExecutePostgresSQLQuery", {"sql_query": QUERY})]),
                                       text_reply('{"answer": "an error occurred, try again"}')])
        url = "postgresql+psycopg://velto_app:wrong-password@127.0.0.1:%d/cli_shop" % free_port()
        printed = self.ask(shop, server, VELTO_POSTGRES_URL=url)
        assert printed["error"].startswith("the last SQL statement failed: ")
        assert "127.0.0.1" in printed["error"] and "wrong-password" not in printed["error"]
        assert printed["queries"][0]["failed"] and printed["data"] == {"answer": "an error occurred, try again"}

    def test_the_script_reaches_its_time_limit(self, shop, scripted_chat_server):
        server = scripted_chat_server([tool_call_reply([("ExecutePythonCode", {"code": "import time\ntime.sleep(30)"})]),
                                       text_reply('{"answer": "an error occurred"}')])
        printed = self.ask(shop, server, VELTO_CODE_TIMEOUT="1")
        assert printed["error"] == ("the last Python script failed: The script was stopped after 1 second, "
                                    "the time limit that VELTO_CODE_TIMEOUT sets.")
        assert printed["scripts"][0]["failed"]


def test_ask_reads_the_question_from_standard_input_and_shows_text_as_text(postgresql_server, cli_env,
                                                                         analysis_environment, scripted_chat_server,
                                                                         tmp_path):
    cli_env["VELTO_POSTGRES_URL"] = postgresql_server.create_database("cli_shop", SHOP)
    hostile = "Done.\x1b]0;owned\x07\x1b[2J\u202eevil"
    server = scripted_chat_server([text_reply(json.dumps({"answer": hostile}))])
    cli_env.update(server.environ("sk-cli"))
    done = velto_ai(cli_env, "--env", analysis_environment.path, "ask", "--engine", "pg", "--verbose",
                    "--media", str(tmp_path / "media"), "-", input="  How many orders\nare there?\n")
    assert done.returncode == 0, done.stderr
    assert server.chat_bodies[0]["messages"][-1]["content"] == "How many orders\nare there?"
    assert done.stdout == "Done.\\u001b]0;owned\\u0007\\u001b[2J\\u202eevil\n"
    assert "Finished chain." in done.stderr and "\x1b" not in done.stderr and "\u202e" not in done.stderr


def pty_session(env, *arguments):
    pexpect = pytest.importorskip("pexpect")
    return pexpect.spawn(VELTO_AI, list(arguments), env=env, encoding="utf-8", timeout=60, dimensions=(40, 100))


class TestChat:
    @pytest.fixture
    def shop(self, postgresql_server, cli_env, analysis_environment, tmp_path):
        cli_env["VELTO_POSTGRES_URL"] = postgresql_server.create_database("cli_shop", SHOP)
        cli_env["HOME"] = str(tmp_path)  # the line history goes there
        cli_env["XDG_DATA_HOME"] = str(tmp_path / "data")
        return cli_env, ["--env", analysis_environment.path, "chat", "--engine", "postgresql",
                         "--media", str(tmp_path / "media")]

    def model(self):
        def answer(body):
            if body["messages"][-1]["content"] == "Take your time.":
                time.sleep(5)  # long enough to be stopped
                return text_reply("Too late.")
            if body["messages"][-1]["role"] == "tool":
                return text_reply(json.dumps({"answer": "There are 3 orders."}))
            if len(body["messages"]) == 2:
                return tool_call_reply([("ExecutePostgresSQLQuery", {"sql_query": QUERY})])
            return text_reply(json.dumps({"answer": "Their total is 49.75."}))
        return answer

    def test_a_question_and_a_follow_up_at_a_terminal(self, shop, scripted_chat_server, tmp_path):
        cli_env, arguments = shop
        server = scripted_chat_server([self.model()] * 4)
        cli_env.update(server.environ("sk-cli"))
        chat = pty_session(cli_env, *arguments)
        chat.expect_exact("> ")
        chat.sendline("How many orders are there?")
        chat.expect_exact("There are 3 orders.")
        chat.expect_exact("(1 row)")  # under the result's table
        chat.expect_exact("> ")
        chat.sendline("/sql")
        chat.expect_exact("SELECT")
        chat.expect_exact("> ")
        chat.sendline("And their total?")
        chat.expect_exact("Their total is 49.75.")
        chat.expect_exact("> ")
        chat.sendline("Take your time.")
        chat.expect_exact("thinking")
        chat.sendintr()
        chat.expect_exact("Stopped; that question has no answer.")
        chat.expect_exact("> ")
        chat.sendline("/quit")
        chat.expect(pexpect_eof())
        chat.close()
        assert chat.exitstatus == 0
        follow_up = server.chat_bodies[2]["messages"]
        assert [(m["role"], m["content"]) for m in follow_up[1:]] == [
            ("user", "How many orders are there?"), ("assistant", json.dumps({"answer": "There are 3 orders."})),
            ("user", "And their total?")]
        assert (tmp_path / "data" / "velto_ai_sdk" / "chat_history").read_text().splitlines()[-5:] == [
            "How many orders are there?", "/sql", "And their total?", "Take your time.", "/quit"]

    def test_a_question_per_line_from_a_pipe(self, shop, scripted_chat_server):
        cli_env, arguments = shop
        server = scripted_chat_server([self.model()] * 3)
        cli_env.update(server.environ("sk-cli"))
        done = velto_ai(cli_env, *arguments, input="How many orders are there?\n\n/sql\nAnd their total?\n")
        assert done.returncode == 0, done.stderr
        assert "\x1b" not in done.stdout and done.stderr == ""
        lines = done.stdout.splitlines()
        assert lines[0] == "> How many orders are there?" and lines[1] == "There are 3 orders."
        assert "> /sql" in lines and QUERY in done.stdout and lines[-2] == "Their total is 49.75."
        assert len(server.chat_bodies[2]["messages"]) == 4


def pexpect_eof():
    import pexpect

    return pexpect.EOF
