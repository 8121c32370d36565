"""velto-ai serve's page in a real headless Chromium, against the scripted
model server, the test PostgreSQL (the analyst's database and the
conversation store) and the real code environment: progress while a
question is answered, the answer with its table, its chart and its CSV, a
follow-up, a reload, the list of conversations; and hostile text from the
database and the model shown as text, running nothing. Screenshots of what
a person sees are written under the test's directory."""

import json
import threading

import pytest

from support.analyst_model import AnalystModel, chart_step, json_answer, sql_step
from velto_ai_sdk.scripted_model import error_reply

pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CELL_SCRIPT = "<script>document.title='run by a cell'</script>"
CELL_IMAGE = "<img src=x onerror=\"document.title='run by a cell'\">"
ANSWER_SCRIPT = "<script>document.title='run by the answer'</script>"
ANSWER_IMAGE = "<img src=x onerror=\"document.title='run by the answer'\">"
SALES = [
    "CREATE TABLE sales (region text NOT NULL, amount numeric(10, 2) NOT NULL, note text)",
    "INSERT INTO sales VALUES ('North', 120.50, NULL), ('South', 80.00, %s), ('North', 42.25, 'a | b'),"
    " ('East', 99.10, %s)" % ("'%s'" % CELL_IMAGE.replace("'", "''"), "'%s'" % CELL_SCRIPT.replace("'", "''")),
]
REVENUE = ("SELECT region, SUM(amount) AS revenue, MAX(note) AS note FROM sales GROUP BY region"
           " ORDER BY revenue DESC")
FIRST = "Which region earned the most? Chart the revenue by region."
FOLLOW_UP = "And how much did South earn?"
OTHER = "How many regions are there?"
BROKEN = "And how many customers?"
TITLE = "Velto analyst"


def held(gate, reply):
    def step(body):
        assert gate.wait(60), "the test never let the answer go"
        return reply

    return step


@pytest.fixture
def analyst_page(postgresql_server, sql_env, local_account, scripted_chat_server, serve_app, browser):
    sql_env.set(VELTO_POSTGRES_URL=postgresql_server.create_database("serve_page", SALES))
    gate = threading.Event()
    answer = ("**North** earned the most: 162.75, then East and South. The notes hold "
              + ANSWER_SCRIPT + " and " + ANSWER_IMAGE + " as written.")

    def plan(question):
        if question == FIRST:
            return [sql_step(REVENUE), chart_step("revenue.png"), held(gate, json_answer(answer))]
        if question == FOLLOW_UP:
            return [sql_step("SELECT SUM(amount) AS south FROM sales WHERE region = 'South'"),
                    json_answer("South earned **80.00**.")]
        if question == BROKEN:
            return [error_reply(401, "Incorrect API key provided: sk-te***st.")]
        return [json_answer("There are three regions: North, South and East.")]

    model = AnalystModel(plan)
    scripted_chat_server(model.script(), env=True)
    store = postgresql_server.create_database("serve_page_store")
    app = serve_app(store)
    browser.get(app.url)
    return app, browser, model, gate, postgresql_server


def wait(browser, condition, timeout=60):
    return WebDriverWait(browser, timeout, poll_frequency=0.1).until(lambda driver: condition())


def ask(browser, question):
    box = browser.find_element(By.ID, "question")
    box.clear()
    box.send_keys(question)
    browser.find_element(By.ID, "send").click()


def answers(browser):
    return browser.find_elements(By.CSS_SELECTOR, "#turns .turn .answer")


def step_lines(browser):
    return [line.text for line in browser.find_elements(By.CSS_SELECTOR, ".progress .steps li.done")]


def show(capsys, path):
    with capsys.disabled():
        print("\nscreenshot: %s" % path)


def test_a_conversation_in_the_browser(analyst_page, tmp_path, capsys):
    app, browser, model, gate, postgresql_server = analyst_page
    wait(browser, lambda: browser.find_element(By.ID, "welcome").is_displayed())
    ask(browser, FIRST)

    # Progress while the answer is made: the statement with its row count,
    # the script, the chart; the answer waits for the test.
    wait(browser, lambda: any(line.startswith("Made an image") for line in step_lines(browser)))
    lines = step_lines(browser)
    assert any(line.startswith("Running SQL") and "3 rows" in line for line in lines), lines
    assert any(line.startswith("Running Python") for line in lines), lines
    assert browser.find_element(By.CSS_SELECTOR, ".progress .activity .text").text == "Thinking"
    in_progress = tmp_path / "question-in-progress.png"
    browser.save_screenshot(str(in_progress))
    show(capsys, in_progress)

    # The page closed mid-answer: the question goes on, and its answer is
    # there when the page comes back.
    conversation = browser.execute_script("return location.hash.slice(1)")
    browser.get("about:blank")
    gate.set()
    wait(browser, lambda: app.conversation(conversation)["turns"][0]["state"] == "done")
    browser.get(app.url + "#" + conversation)
    wait(browser, lambda: len(answers(browser)) == 1)
    answer = answers(browser)[0]
    assert answer.find_element(By.CSS_SELECTOR, ".markdown strong").text == "North"
    cells = [cell.text for cell in answer.find_elements(By.CSS_SELECTOR, ".query table td")]
    assert [cell.text for cell in answer.find_elements(By.CSS_SELECTOR, ".query table th")] == [
        "region", "revenue", "note"]
    assert cells[:3] == ["North", "162.75", "a | b"] and CELL_IMAGE in cells and CELL_SCRIPT in cells
    image = answer.find_element(By.CSS_SELECTOR, "figure img")
    wait(browser, lambda: browser.execute_script("return arguments[0].complete", image))
    assert browser.execute_script("return arguments[0].naturalWidth", image) > 0
    download = answer.find_element(By.CSS_SELECTOR, ".query .note a")
    assert "Download all rows (CSV" in download.text
    csv = app.call("GET", download.get_attribute("href")[len(app.url):])
    assert csv.status_code == 200 and csv.text.splitlines()[0] == "region,revenue,note"
    assert "figures" in answer.find_element(By.CSS_SELECTOR, "footer").get_attribute("class")
    assert "tokens" in answer.find_element(By.CSS_SELECTOR, "footer").text

    # The model's answer and the cells hold markup and script: shown as
    # text, nothing made of them, nothing run.
    words = answer.find_element(By.CSS_SELECTOR, ".markdown").text
    assert ANSWER_SCRIPT in words and ANSWER_IMAGE in words
    assert browser.execute_script(
        "return [document.title, document.scripts.length, document.querySelectorAll('img[src=\"x\"]').length,"
        " document.querySelectorAll('#turns script').length]") == [TITLE, 1, 0, 0]
    browser.execute_script("arguments[0].scrollIntoView({block: 'start'})", answer)
    shown = tmp_path / "answer-with-table-and-chart.png"
    browser.save_screenshot(str(shown))
    show(capsys, shown)
    table = answer.find_element(By.CSS_SELECTOR, ".query")
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", table)
    hostile = tmp_path / "hostile-text-shown-as-text.png"
    browser.save_screenshot(str(hostile))
    show(capsys, hostile)

    # A follow-up in the same conversation carries the first turn.
    ask(browser, FOLLOW_UP)
    wait(browser, lambda: len(answers(browser)) == 2)
    assert "South earned 80.00." in answers(browser)[1].text
    (request, *_) = model.requests_for(FOLLOW_UP)
    carried = [(message["role"], message["content"]) for message in request["messages"][1:-1]]
    assert carried[0] == ("user", FIRST)
    assert carried[1][0] == "assistant" and json.loads(carried[1][1])["answer"].startswith("**North**")

    # A reload shows both turns, from the store.
    browser.refresh()
    wait(browser, lambda: len(answers(browser)) == 2)
    assert [question.text for question in browser.find_elements(By.CSS_SELECTOR, ".turn .question")] == [
        FIRST, FOLLOW_UP]

    # A new conversation, then back to the first from the list.
    browser.find_element(By.ID, "new").click()
    wait(browser, lambda: not browser.find_elements(By.CSS_SELECTOR, "#turns .turn"))
    ask(browser, OTHER)
    wait(browser, lambda: len(answers(browser)) == 1 and "three regions" in answers(browser)[0].text)
    # The model service failing: the reason, in the page.
    ask(browser, BROKEN)
    wait(browser, lambda: len(answers(browser)) == 2)
    assert answers(browser)[1].find_element(By.CSS_SELECTOR, ".failure").text == (
        "No answer: the model service refused the key (HTTP 401): Incorrect API key provided: sk-te***st.")
    wait(browser, lambda: len(browser.find_elements(By.CSS_SELECTOR, "#conversations li")) == 2)
    listed = browser.find_elements(By.CSS_SELECTOR, "#conversations li")
    assert [item.find_element(By.CSS_SELECTOR, ".name").text for item in listed] == [OTHER, FIRST]
    listed[1].find_element(By.TAG_NAME, "a").click()
    wait(browser, lambda: browser.find_element(By.ID, "title").text == FIRST and len(answers(browser)) == 2)
    assert browser.execute_script("return document.title") == TITLE

    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert not errors, errors

    # The store failing: the reason, in the page.
    postgresql_server.admin_execute(["ALTER TABLE velto_conversations RENAME TO velto_elsewhere"],
                                    database="serve_page_store")
    try:
        browser.refresh()
        banner = browser.find_element(By.ID, "banner")
        wait(browser, lambda: banner.is_displayed())
        assert banner.text.startswith("the conversation store (postgresql+psycopg://velto_app:***@127.0.0.1:")
        assert 'relation "velto_conversations" does not exist' in banner.text
    finally:
        postgresql_server.admin_execute(["ALTER TABLE velto_elsewhere RENAME TO velto_conversations"],
                                        database="serve_page_store")
