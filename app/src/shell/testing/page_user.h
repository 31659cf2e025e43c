// The page driven as a user drives it, through WebDriver: controls found by what they
// show (XPath on their text, caption or label), pressed with real clicks, fields filled
// with real key presses, and waits on what the window shows. Every wait is a condition
// polled with `eventually`; a control that is not there (yet) is looked for again.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "shell/testing/webdriver.h"

namespace zorv::shell::testing {

// XPath string literal of `text` (which holds no apostrophe).
inline std::string xpath_literal(const std::string& text) {
  if (text.find('\'') != std::string::npos) throw std::invalid_argument("apostrophe in " + text);
  return "'" + text + "'";
}

// A button by its text or its label.
inline std::string button_named(const std::string& name) {
  const std::string n = xpath_literal(name);
  return "//button[normalize-space()=" + n + " or @aria-label=" + n + "]";
}

// The input or select whose <label> reads `caption`, or that is labelled `caption`.
inline std::string field_captioned(const std::string& caption) {
  const std::string c = xpath_literal(caption);
  return "//*[(self::input or self::select) and (@id=//label[normalize-space()=" + c +
         "]/@for or @aria-label=" + c + ")]";
}

// A view's entry in the side bar.
inline std::string view_named(const std::string& name) {
  return "//nav[@aria-label='Views']/button[span[normalize-space()=" + xpath_literal(name) + "]]";
}

class PageUser {
 public:
  explicit PageUser(Session& session) : s_(session) {}

  // The id of the element `xpath` finds, or empty when it finds none.
  std::string try_find(const std::string& xpath) {
    try {
      const Json found = s_.command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
      return found.begin()->get<std::string>();
    } catch (const std::runtime_error&) {
      return {};
    }
  }
  // Waits until `xpath` finds an element; its id. Throws when it never does.
  std::string find(const std::string& xpath) {
    std::string id;
    if (!eventually([&] { return !(id = try_find(xpath)).empty(); })) {
      throw std::runtime_error("nothing on the page matches " + xpath + "; it shows:\n" + text());
    }
    return id;
  }
  // Clicks what `xpath` finds, once it is there and can take the click.
  void click(const std::string& xpath) {
    std::string last;
    if (!eventually([&] {
          const std::string id = try_find(xpath);
          if (id.empty()) return false;
          try {
            s_.command("POST", "/element/" + id + "/click");
            return true;
          } catch (const std::runtime_error& e) {
            last = e.what();  // not yet interactable, or drawn again under the pointer
            return false;
          }
        })) {
      throw std::runtime_error("can't click " + xpath + ": " + last + "\n" + text());
    }
  }
  void press(const std::string& button) { click(button_named(button)); }
  void go_to(const std::string& view) { click(view_named(view)); }
  // Types `keys` into the field with that caption, at the end of what it holds.
  void type(const std::string& caption, const std::string& keys) {
    const std::string id = find(field_captioned(caption));
    s_.command("POST", "/element/" + id + "/value", {{"text", keys}});
  }
  // Types `keys` in place of what the field holds: End, a Backspace for each character
  // it holds, then the keys.
  void replace(const std::string& caption, const std::string& keys) {
    const std::string id = find(field_captioned(caption));
    std::string erase = "\uE010";
    for (const char c : value_of(caption)) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) erase += "\uE003";  // one a character
    }
    s_.command("POST", "/element/" + id + "/value", {{"text", erase + keys}});
  }
  // The value a field holds now.
  std::string value_of(const std::string& caption) {
    const std::string id = find(field_captioned(caption));
    return s_.command("GET", "/element/" + id + "/property/value").get<std::string>();
  }
  // The text the window shows, as rendered.
  std::string text() {
    try {
      return s_.run("return document.body.innerText").get<std::string>();
    } catch (const std::exception& e) {
      return std::string("(no text: ") + e.what() + ")";
    }
  }
  bool shows(const std::string& part) {
    return eventually([&] { return text().find(part) != std::string::npos; });
  }
  // Whether `xpath` eventually finds nothing.
  bool gone(const std::string& xpath) {
    return eventually([&] { return try_find(xpath).empty(); });
  }

 private:
  Session& s_;
};

}  // namespace zorv::shell::testing
