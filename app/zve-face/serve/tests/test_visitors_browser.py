"""The page's Visitors and Recent views in headless chromium, with the server's
camera playing a clip in a loop (four seconds of a man, then two of black,
so that his track ends on every pass). With a token, as crops need one. A
stranger appears; his visitor shows with a thumbnail; he is named with a
click; on a later pass of the clip the server's camera names him, and the
Recent view lists him named with "Not this person" on it.

usage: test_visitors_browser.py ZVE_FACE_BINARY OUTPUT_DIR
"""

import os

from browser_harness import browser, page_test_inputs, texts
from serve_harness import Server
from visitor_clip import make_clip

TOKEN = "visitors-test-token"


def main():
    binary, out, nets, photos = page_test_inputs(__doc__)
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    clip = make_clip(photos, out)

    with Server(binary, nets, "--camera", clip, token=TOKEN) as server:
        # Crops are under the token.
        assert server.request("GET", "/api/visitors", token="").status == 401
        driver = browser("1280,1400", "--deny-permission-prompts")
        try:
            wait = WebDriverWait(driver, 90, poll_frequency=0.25)
            driver.get("http://127.0.0.1:%d/#token=%s" % (server.port, TOKEN))
            # The stranger appears as a visitor, with his thumbnail loaded.
            wait.until(lambda d: d.execute_script(
                "const i = document.querySelector('#visitors li.visitor img.thumb');"
                "return i && i.complete && i.naturalWidth > 0"))
            visitor = driver.find_element(By.CSS_SELECTOR, "#visitors li.visitor")
            vid = visitor.get_attribute("data-id")
            print("visitor:", vid, visitor.text.replace("\n", " | "))
            assert "Unknown (visitor %s)" % vid in texts(driver, "#recent li strong")
            visitor.find_element(By.CSS_SELECTOR, "input.visitor-name").send_keys("Clip")
            visitor.find_element(By.CSS_SELECTOR, "button.visitor-name-button").click()
            wait.until(lambda d: "Clip" in " ".join(texts(d, "#people tbody td")))
            people = server.request("GET", "/api/people", token=TOKEN).json["people"]
            assert [(p["name"], p["embeddings"]) for p in people] == [("Clip", 20)], people
            wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "#visitors li.visitor[data-id='%s']" % vid))
            # On a later pass the server's camera names him, and Recent lists him.
            wait.until(lambda d: "Clip" in " ".join(texts(d, "#server-faces li")))
            wait.until(lambda d: "Clip" in texts(d, "#recent li strong.known"))
            assert driver.find_elements(By.CSS_SELECTOR, "#recent li button.sighting-reject")
            driver.save_screenshot(os.path.join(out, "visitors.png"))
            errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
            assert not errors, errors
        finally:
            driver.quit()
    print("ok")


if __name__ == "__main__":
    main()
