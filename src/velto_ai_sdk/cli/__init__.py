"""velto-ai: the agent from the command line.

    velto-ai init [DIR]              set up the private code environment
    velto-ai install PACKAGE...      install packages into it
    velto-ai ask --engine E QUESTION answer a question about a database
    velto-ai chat --engine E         a conversation about a database
    velto-ai serve --engine E        the analyst in a browser
    velto-ai usage                   totals of the local usage ledger
    velto-ai check                   the databases, the model and the code environment
    velto-ai demo                    a question about a sample shop, end to end

Settings come from the environment, and from a .env file in the working
directory (or the nearest directory above it that has one), as host scripts
load theirs; variables already set win. Errors go to standard error, one
line saying what went wrong and what to do, with a non-zero exit status: 1
when the work failed, 2 when it could not start (bad arguments, nothing
configured, a set-up to make first).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path
from typing import Any, List, Optional, Sequence, Tuple

from .. import settings
from . import code_environment
from .code_environment import DEFAULT_PACKAGES, PROGRAM, default_environment  # noqa: F401
from velto_ai_sdk.sqltool import ENGINES

MODEL_CHECK_TIMEOUT = 5.0
COLD_HELP = ("run each of the agent's scripts in a fresh interpreter instead of forking it from the warm "
             "worker (as VELTO_CODE_WARM=0 does)")


class CommandError(Exception):
    """Ends the command with its message on standard error."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def warm_code_runs(options: argparse.Namespace) -> None:
    """The agent's scripts run forked from the warm worker, which has the
    analysis packages imported, unless the user said otherwise (--cold, or
    VELTO_CODE_WARM set to anything)."""
    if options.cold:
        os.environ["VELTO_CODE_WARM"] = "0"
    elif settings.text("VELTO_CODE_WARM") is None:
        os.environ["VELTO_CODE_WARM"] = "1"


def ready_environment(path: Path, here: bool = True) -> None:
    """Points the code runner at an environment that `init` made; with
    `here` False only checks it (the processes that run the code will)."""
    try:
        if here:
            code_environment.ready(path)
        else:
            code_environment.check(path)
    except code_environment.EnvironmentProblem as error:
        raise CommandError(str(error), error.status) from None


# init ---------------------------------------------------------------------------


def command_init(options: argparse.Namespace) -> int:
    path = Path(options.directory).expanduser() if options.directory else options.env
    try:
        code_environment.prepare(path, lambda line: print(line, flush=True))
    except code_environment.EnvironmentProblem as error:
        raise CommandError(str(error), error.status) from None
    except KeyboardInterrupt:
        raise CommandError("interrupted: run `%s` again to go on where it stopped"
                           % code_environment.init_command(path), 130) from None
    problem = code_environment.packages_problem()
    if problem is not None:
        raise CommandError("the analysis packages in %s are there but do not import (%s): remove %s and run `%s`"
                           % (path, problem, path, code_environment.init_command(path)))
    print("Code environment ready: %s" % path)
    return 0


# install --------------------------------------------------------------------------


def command_install(options: argparse.Namespace) -> int:
    from velto_ai_sdk import codetool

    ready_environment(options.env)
    try:
        codetool.install_dependencies(list(options.packages))
    except Exception as error:
        raise CommandError(str(error))
    print("Installed: %s" % ", ".join(options.packages))
    return 0


# ask and chat ---------------------------------------------------------------------


def engine_argument(text: str) -> str:
    """The engine's name from any usual spelling (PostgreSQL, postgres, MariaDB, SQL Server...)."""
    from velto_ai_sdk.chat.checks import engine_name

    try:
        return engine_name(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid choice: %r (choose from %s, or a usual spelling of one)"
                                         % (text, ", ".join(sorted(ENGINES))))


def conversation_setup(options: argparse.Namespace, code_here: bool = True) -> Tuple[str, Any]:
    """What the conversations the options describe need, checked first (the
    database's URL, the media directory's place, the code environment, which
    the code runner of this process is pointed at unless `code_here` is
    False): the media directory's path, not made yet, and where the agent's
    steps go."""
    from velto_ai_sdk.chat import SetupError
    from velto_ai_sdk.chat.checks import database_configured, media_path_of

    try:
        database_configured(options.engine)
        media = media_path_of(options.media)
    except (SetupError, ValueError) as error:
        raise CommandError(str(error), 2)
    warm_code_runs(options)
    ready_environment(options.env, code_here)
    return media, trace_stream(options)


def open_conversation(options: argparse.Namespace, on_event: Any) -> Any:
    """The conversation the options describe, with everything it needs
    checked first: the database's URL, the code environment, the model's
    settings; its media directory is made last."""
    from velto_ai_sdk.chat import Conversation, SetupError

    media, verbose = conversation_setup(options)
    try:
        return Conversation(account_key_of(options), media, options.engine, options.instructions,
                            on_event=on_event, verbose=verbose)
    except SetupError as error:
        raise CommandError(str(error), 2)
    except Exception as error:  # the model's settings, or a .env the agent's import could not read (named)
        raise CommandError("could not create the agent: %s" % error, 2)


def trace_stream(options: argparse.Namespace) -> Any:
    from .terminal import TraceStream

    return TraceStream(sys.stderr, sys.stderr.isatty()) if options.verbose else False


def question_of(options: argparse.Namespace) -> str:
    from velto_ai_sdk.chat.checks import question_text

    question = sys.stdin.read().strip() if options.question == "-" else options.question
    try:
        return question_text(question)
    except ValueError as error:
        raise CommandError(str(error), 2)


def command_ask(options: argparse.Namespace) -> int:
    from rich.console import Console

    from velto_ai_sdk.chat.shown import visible
    from .terminal import EventRelay, ask_with_progress

    question = question_of(options)
    relay = EventRelay()
    conversation = open_conversation(options, relay)
    answer = ask_with_progress(conversation, relay, Console(stderr=True), question)
    if options.json:
        print(json.dumps(answer.to_dict(), indent=2))
    elif answer.ok:
        print(visible(answer.message))
        for path in answer.images:
            print("Image: %s" % visible(path))
    if not answer.ok:
        raise CommandError("the agent could not answer: %s" % visible(answer.error or ""))
    return 0


def command_chat(options: argparse.Namespace) -> int:
    from rich.console import Console

    from velto_ai_sdk.api import data_directory
    from .terminal import Chat, EventRelay, terminal_lines

    relay = EventRelay()
    conversation = open_conversation(options, relay)
    interactive = sys.stdin.isatty()
    lines = terminal_lines(data_directory() / "chat_history") if interactive else iter(sys.stdin)
    chat = Chat(conversation, relay, Console(), Console(stderr=True), interactive)
    return chat.run(lines)


# serve ----------------------------------------------------------------------------


def command_serve(options: argparse.Namespace) -> int:
    from velto_ai_sdk.settings import SettingError

    try:
        from velto_ai_sdk import serve
    except ImportError as error:
        raise CommandError("serve needs the serve extra (pip install 'velto_ai_sdk[serve]'): %s" % error, 2)
    media, verbose = conversation_setup(options, code_here=False)  # its workers run the code
    analyst = serve.Analyst(options.engine, media, account_key_of(options), options.instructions, verbose,
                            environment=str(options.env))
    try:
        serve.run(options.host, options.port, analyst)
    except (serve.ServeError, SettingError) as error:
        raise CommandError(str(error), 2)
    return 0


# usage ----------------------------------------------------------------------------


def command_usage(options: argparse.Namespace) -> int:
    from velto_ai_sdk import api

    try:
        summary = api.usage_summary()
    except Exception as error:
        raise CommandError("could not read the usage ledger: %s (VELTO_USAGE_DB names the ledger's file; a name "
                           "that is not there yet starts an empty one)" % error)
    if options.json:
        print(json.dumps(summary, indent=2))
        return 0
    replays = summary.get("replays", 0)
    print("Questions:      %d%s" % (summary["questions"], " (%d of them replays of a recorded session, at no cost)"
                                    % replays if replays else ""))
    print("Tokens:         %d" % summary["tokens"])
    print("Cost:           $%.6f" % summary["cost"])
    print("Unsent reports: %d" % summary["unsent"])
    print("Ledger:         %s" % summary["ledger"])
    return 0


def account_key_of(options: argparse.Namespace) -> str:
    return options.key or settings.text("VELTO_API_KEY") or "local"


# check ----------------------------------------------------------------------------


def command_check(options: argparse.Namespace) -> int:
    """Prints what each part the agent uses says about itself; exit status 0
    only when every one of them is fine."""
    from velto_ai_sdk.sqltool.check import check_engine, check_results_directory

    if options.environment_file:
        print("Settings file: %s (read; variables already set win over it)" % options.environment_file)
    problems = 0
    reports = [check_engine_saying_so(engine, check_engine) for engine in ENGINES.values()]
    for report in reports:
        heading = "%s (%s)" % (report.dialect.label, report.dialect.variable)
        if not report.configured:
            print_part(heading, "not configured", [])
            continue
        problems += not report.ok
        print_part(heading, "ok" if report.ok else "PROBLEM", report.lines)
    if not any(report.configured for report in reports):
        problems += 1
        print_part("Databases", "PROBLEM", [("", "none configured: set %s" % " or ".join(
            engine.variable for engine in ENGINES.values()))])
    from . import sandbox_check

    parts = [("Model", model_findings(account_key_of(options))),
             ("Code environment", environment_findings(options.env)),
             ("Code sandbox", sandbox_check.findings(options.env))]
    if any(report.configured for report in reports):
        fine, finding = check_results_directory()
        parts.insert(0, ("Result files (VELTO_SQL_RESULTS_DIR)", [(fine, "directory", finding)]))
    for heading, lines in parts:
        fine = all(ok for ok, _, _ in lines)
        problems += not fine
        print_part(heading, "ok" if fine else "PROBLEM", [(what, finding) for _, what, finding in lines])
    print("All checks passed." if not problems else "%d part%s need%s attention." % (
        problems, "" if problems == 1 else "s", "s" if problems == 1 else ""))
    return 0 if not problems else 1


def check_engine_saying_so(engine: Any, check_engine: Any) -> Any:
    """An engine's report, with a line on standard error first saying where
    it connects and how long it may wait there."""
    from velto_ai_sdk.sqltool.check import address_of
    from velto_ai_sdk.sqltool.settings import current_settings

    address = address_of(engine) if os.environ.get(engine.variable, "").strip() else None
    if address is not None:
        try:
            wait = " (waiting up to %d s, VELTO_SQL_CONNECT_TIMEOUT)" % current_settings().connect_timeout
        except ValueError:
            wait = ""
        print("Checking %s at %s%s ..." % (engine.label, address, wait), file=sys.stderr, flush=True)
    return check_engine(engine)


def print_part(heading: str, verdict: str, lines: Sequence[Tuple[str, str]]) -> None:
    print("%s: %s" % (heading, verdict))
    width = max((len(what) for what, _ in lines), default=0)
    for what, finding in lines:
        print("  %s %s" % ((what + ":").ljust(width + 1), finding) if what else "  " + finding)


def model_findings(account_key: str) -> List[Tuple[bool, str, str]]:
    """The model's settings (local mode or the account service) and whether
    its server answers a cheap request (the list of models)."""
    import requests

    from velto_ai_sdk import api

    handler = api.VeltoAPIHandler(account_key)
    try:
        model_settings = handler.get_openai_data()
    except Exception as error:
        return [(False, "settings", "%s mode: %s" % (handler.mode, error))]
    model = model_settings["model_name"]  # always there: the client refuses settings without it
    findings = [(True, "settings", "%s mode, model %s" % (handler.mode, model))]
    base = (os.environ.get("OPENAI_BASE_URL") or os.environ.get("OPENAI_API_BASE")
            or "https://api.openai.com/v1").rstrip("/")
    try:
        response = requests.get(base + "/models", headers={"Authorization": "Bearer %s" % model_settings.get("api_key")},
                                timeout=MODEL_CHECK_TIMEOUT)
    except requests.RequestException as error:
        return findings + [(False, "server", "%s did not answer: %s" % (base, type(error).__name__))]
    if response.status_code in (401, 403):
        return findings + [(False, "server", "%s refused the key (HTTP %d)" % (base, response.status_code))]
    if response.status_code != 200:
        return findings + [(False, "server", "%s answered HTTP %d to GET /models" % (base, response.status_code))]
    try:
        listed = model in [entry.get("id") for entry in response.json().get("data", [])]
    except (ValueError, AttributeError):
        listed = False
    return findings + [(True, "server", "%s answered%s" % (
        base, "; the model is listed" if listed else ", but does not list the model %s" % model))]


def environment_findings(path: Path) -> List[Tuple[bool, str, str]]:
    from velto_ai_sdk import codetool

    found = code_environment.state(path)
    init = code_environment.init_command(path)
    problem = code_environment.refusal(path, found)
    if problem is not None:
        return [(False, str(path), str(problem))]
    if found in (code_environment.MISSING, code_environment.EMPTY):
        return [(False, str(path), "not there: run `%s`" % init)]
    if found == code_environment.BROKEN:
        return [(False, str(path), "does not work (its set-up was interrupted?): run `%s` to repair it" % init)]
    try:
        codetool.initialize_environment(str(path))
        problem_text = code_environment.packages_problem()
    except Exception as error:
        return [(False, str(path), "not usable: %s" % error)]
    if problem_text:
        return [(False, str(path), "its packages do not import (%s): run `%s` to go on with its set-up"
                 % (problem_text, init))]
    return [(True, str(path), "present; %s import" % ", ".join(DEFAULT_PACKAGES))]


# demo -----------------------------------------------------------------------------


def command_demo(options: argparse.Namespace) -> int:
    from . import demo

    try:
        if options.remove:
            if options.database_url is None:
                raise CommandError("--remove drops what the demo made in your own PostgreSQL: give the "
                                   "--database-url the demo ran with", 2)
            return demo.remove(options.database_url)
        warm_code_runs(options)
        return demo.run(Path(options.workdir), database_url=options.database_url)
    except demo.DemoError as error:
        raise CommandError(str(error), error.status) from None


# the parser -----------------------------------------------------------------------


ENV_HELP = "the private code environment (default: $VELTO_ENV_DIR, else ~/.local/share/velto_ai_sdk/env)"


def add_env_option(command: argparse.ArgumentParser) -> None:
    """--env after the command too; given there, it wins over one given before."""
    command.add_argument("--env", type=Path, default=argparse.SUPPRESS, metavar="DIR", help=ENV_HELP)


def parser() -> argparse.ArgumentParser:
    main = argparse.ArgumentParser(
        prog=PROGRAM, description="A conversational data analyst for your database.",
        epilog="Settings come from the environment and from ./.env (or the nearest .env above), as host scripts "
               "load theirs; variables already set win.")
    main.add_argument("--env", type=Path, default=None, metavar="DIR", help=ENV_HELP)
    commands = main.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    init = commands.add_parser("init", help="set up the private code environment",
                               description="Create the private Python environment that runs the agent's code, "
                                           "with pip and the data-analysis packages.")
    init.add_argument("directory", nargs="?", metavar="DIR", help="where to create it (default: --env)")
    add_env_option(init)
    init.set_defaults(run=command_init)

    install = commands.add_parser("install", help="install packages into the environment",
                                  description="Install packages into the private code environment with pip.")
    install.add_argument("packages", nargs="+", metavar="PACKAGE", help="a pip requirement, such as seaborn==0.13.2")
    add_env_option(install)
    install.set_defaults(run=command_install)

    conversation = argparse.ArgumentParser(add_help=False)
    conversation.add_argument("--engine", required=True, type=engine_argument, metavar="{%s}" % ",".join(
        sorted(ENGINES)), help="the database engine (a usual spelling such as PostgreSQL or MariaDB does too)")
    conversation.add_argument("--media", default=settings.text("VELTO_MEDIA_DIR") or "velto_media", metavar="DIR",
                              help="where charts are saved (default: $VELTO_MEDIA_DIR, else ./velto_media)")
    conversation.add_argument("--instructions", metavar="TEXT", help="your own instructions to the agent")
    conversation.add_argument("--key", metavar="KEY", help="your account key (default: $VELTO_API_KEY)")
    conversation.add_argument("--verbose", action="store_true",
                              help="show the agent's steps on standard error (in colour only on a terminal)")
    conversation.add_argument("--cold", action="store_true", help=COLD_HELP)

    ask = commands.add_parser("ask", parents=[conversation], help="answer a question about a database",
                              description="Put one question to the agent and print its answer, and the paths of "
                                          "any images it made. The database comes from VELTO_MYSQL_URL, "
                                          "VELTO_POSTGRES_URL or VELTO_MSSQL_URL. When the question has no "
                                          "answer, the reason goes to standard error and the exit status is 1.")
    ask.add_argument("--json", action="store_true",
                     help="print the answer as JSON: text, data, queries, scripts, images, tokens, cost, seconds, "
                          "error (the same fields every time)")
    ask.add_argument("question", metavar="QUESTION", help="the question; - reads it from standard input")
    add_env_option(ask)
    ask.set_defaults(run=command_ask)

    chat = commands.add_parser("chat", parents=[conversation], help="a conversation about a database",
                               description="Ask questions one after another; each may build on the answers so "
                                           "far. Commands: /sql, /code, /reset, /help, /quit. When standard input "
                                           "is not a terminal, each of its lines is a question.")
    add_env_option(chat)
    chat.set_defaults(run=command_chat)

    serve = commands.add_parser("serve", parents=[conversation], help="the analyst in a browser",
                                description="Serve a page where people ask questions about the database, follow "
                                            "them up and return to earlier conversations, kept in $VELTO_CHAT_DB "
                                            "(SQLite by default, or a PostgreSQL URL). Any address but loopback "
                                            "needs a token: $VELTO_SERVE_TOKEN, or one printed in a link at start.")
    serve.add_argument("--host", default="127.0.0.1", help="the address to listen on (default: 127.0.0.1)")
    serve.add_argument("--port", type=int, default=8750, help="the port to listen on (default: 8750; 0: any free)")
    add_env_option(serve)
    serve.set_defaults(run=command_serve)

    usage = commands.add_parser("usage", help="totals of the local usage ledger",
                                description="Questions, tokens and cost recorded in the local usage ledger "
                                            "($VELTO_USAGE_DB).")
    usage.add_argument("--json", action="store_true", help="print the totals as JSON")
    usage.set_defaults(run=command_usage)

    check = commands.add_parser("check", help="the databases, the model and the code environment",
                                description="For each configured database: whether it answers, its version, "
                                            "whether the account is privileged, and its read-only mechanism "
                                            "tried on the live server; the model's settings and whether its "
                                            "server answers; the code environment and its packages. Exit "
                                            "status 0 only when all of them are fine.")
    check.add_argument("--key", metavar="KEY", help="your account key (default: $VELTO_API_KEY)")
    add_env_option(check)
    check.set_defaults(run=command_check)

    demo = commands.add_parser("demo", help="a question about a sample shop, end to end",
                               description="Start PostgreSQL with a sample shop, ask how revenue developed and "
                                           "draw a chart. Without a configured model, a recorded session is "
                                           "replayed and the output says so.")
    demo.add_argument("--workdir", default=".velto", metavar="DIR",
                      help="where the demo keeps its code environment and charts (default: ./.velto)")
    demo.add_argument("--database-url", metavar="URL",
                      help="an administrator's URL of your own PostgreSQL (postgresql://user:password@host:5432/"
                           "dbname), instead of starting one: the sample shop goes into the database it names "
                           "(velto_demo_shop if it names postgres), made when missing, with a login that can "
                           "only read it")
    demo.add_argument("--remove", action="store_true",
                      help="drop what the demo made in the server of --database-url (its database or tables, "
                           "and its login), and do nothing else")
    demo.add_argument("--cold", action="store_true", help=COLD_HELP)
    demo.set_defaults(run=command_demo)
    return main


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        # before the parser, whose defaults read the environment
        environment_file = settings.load_environment_file()
    except settings.SettingError as error:
        return failed(CommandError(str(error), 2))
    options = parser().parse_args(argv)
    options.environment_file = environment_file
    if options.env is None:
        options.env = default_environment()
    try:
        return options.run(options)
    except CommandError as error:
        return failed(error)
    except KeyboardInterrupt:
        return failed(CommandError("interrupted", 130))
    except BrokenPipeError:
        # the reader of the output went away (| head): nothing more to say
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except settings.SettingError as error:
        return failed(CommandError(str(error), 2))
    except Exception as error:
        # a fault of ours, not the user's: one line still, naming it
        return failed(CommandError("unexpected %s: %s (please report this)" % (type(error).__name__, error)))


def failed(error: CommandError) -> int:
    print("%s: %s" % (PROGRAM, error), file=sys.stderr)
    return error.status

