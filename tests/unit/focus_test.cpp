// The focused-field probe over a scripted accessibility tree: how the focused element is
// classified, where the page host comes from (the nearest web area within 64 elements, else
// the focused window's document), and the host rules for URLs.
#include "live/focus.hpp"

#include <gtest/gtest.h>

#include "platform/fake/desktop.hpp"

namespace {

using focus::Field;
using focus::Focus;
using platform::fake::AxNode;

std::shared_ptr<AxNode> make(std::string name, std::string role = {}) {
  auto n = std::make_shared<AxNode>();
  n->name = std::move(name);
  if (!role.empty()) n->strings["AXRole"] = std::move(role);
  return n;
}

// One application whose focused element is `field`; the window's document, if any, is what
// the fallback reads.
struct Tree {
  platform::fake::Accessibility ax;
  std::shared_ptr<AxNode> app = make("app", "AXApplication");
  std::shared_ptr<AxNode> window = make("window", "AXWindow");
  std::shared_ptr<AxNode> field = make("field", "AXTextField");

  explicit Tree(std::int32_t pid = 42) {
    ax.applications[pid] = app;
    app->elements["AXFocusedUIElement"] = field;
    app->elements["AXFocusedWindow"] = window;
  }

  // Puts `depth` plain groups between the field and a web area showing `url`; the web area is
  // then `depth + 1` parents above the field.
  std::shared_ptr<AxNode> web_area_above(int depth, const std::string& url) {
    auto below = field;
    for (int i = 0; i < depth; ++i) {
      auto group = make("group", "AXGroup");
      below->elements["AXParent"] = group;
      below = group;
    }
    auto web = make("web", "AXWebArea");
    web->urls["AXURL"] = url;
    below->elements["AXParent"] = web;
    web->elements["AXParent"] = window;
    return web;
  }
};

TEST(FocusRead, ClassifiesTheFocusedElementByRoleAndSubrole) {
  struct Case {
    std::string name;
    std::string role;  // empty: no role
    std::string subrole;
    std::optional<Field> field;
  };
  const std::vector<Case> cases = {
      {"text_field", "AXTextField", "", Field::Text},
      {"secure_subrole_on_a_text_field", "AXTextField", "AXSecureTextField", Field::Password},
      {"secure_text_field_role", "AXSecureTextField", "", Field::Password},
      {"secure_subrole_whatever_the_role", "AXGroup", "AXSecureTextField", Field::Password},
      {"text_area", "AXTextArea", "", Field::Text},
      {"combo_box", "AXComboBox", "", Field::Text},
      {"button", "AXButton", "", std::nullopt},
      {"pop_up_button", "AXPopUpButton", "", std::nullopt},
      {"role_in_another_case", "axtextfield", "", std::nullopt},
      {"no_role", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.field->strings.erase("AXRole");
    if (!c.role.empty()) t.field->strings["AXRole"] = c.role;
    if (!c.subrole.empty()) t.field->strings["AXSubrole"] = c.subrole;
    t.window->strings["AXDocument"] = "https://docs.example.org/a";
    auto got = focus::read(t.ax, 42);
    EXPECT_EQ(got.field, c.field);
    // The host is only looked for once a field is found.
    EXPECT_EQ(got.host, c.field ? std::optional<std::string>("docs.example.org") : std::nullopt);
  }
}

TEST(FocusRead, FindsTheHostOfTheNearestWebAreaWithin64Elements) {
  struct Case {
    std::string name;
    int groups;  // elements between the field and the web area
    std::optional<std::string> document;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"direct_parent", 0, "https://fallback.example/", "login.example.com"},
      {"web_area_63_parents_up", 62, "https://fallback.example/", "login.example.com"},
      {"web_area_64_parents_up_uses_the_document", 63, "https://fallback.example/",
       "fallback.example"},
      {"too_deep_and_no_document", 63, std::nullopt, std::nullopt},
      {"too_deep_and_a_file_document", 63, "file:///home/u/notes.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.web_area_above(c.groups, "https://Login.Example.COM:8443/sign-in?next=/");
    if (c.document) t.window->strings["AXDocument"] = *c.document;
    EXPECT_EQ(focus::read(t.ax, 42), (Focus{c.host, Field::Text}));
  }
}

TEST(FocusRead, TheNearestWebAreaDecidesEvenWithoutAHost) {
  // A frame showing about:blank inside a page: the page's host is not borrowed; the window's
  // document is the fallback.
  Tree t;
  auto inner = t.web_area_above(0, "about:blank");
  auto outer = make("outer", "AXWebArea");
  outer->urls["AXURL"] = "https://outer.example/";
  inner->elements["AXParent"] = outer;
  EXPECT_EQ(focus::read(t.ax, 42), (Focus{std::nullopt, Field::Text}));
  t.window->strings["AXDocument"] = "https://window.example/";
  EXPECT_EQ(focus::read(t.ax, 42), (Focus{"window.example", Field::Text}));
}

TEST(FocusRead, AWebAreaUrlThatIsNotAUrlValueGivesNoHost) {
  Tree t;
  auto web = t.web_area_above(0, "unused");
  web->urls.clear();
  web->strings["AXURL"] = "https://string.example/";
  EXPECT_EQ(focus::read(t.ax, 42), (Focus{std::nullopt, Field::Text}));
}

TEST(FocusRead, AButtonOnAWebPageGivesNothing) {
  Tree t;
  t.field->strings["AXRole"] = "AXButton";
  t.web_area_above(0, "https://shop.example/");
  EXPECT_EQ(focus::read(t.ax, 42), Focus{});
}

TEST(FocusRead, WhatCannotBeReadGivesTheEmptyResult) {
  {
    SCOPED_TRACE("no application for the process");
    Tree t;
    EXPECT_EQ(focus::read(t.ax, 7), Focus{});
  }
  {
    SCOPED_TRACE("no focused element");
    Tree t;
    t.app->elements.erase("AXFocusedUIElement");
    EXPECT_EQ(focus::read(t.ax, 42), Focus{});
  }
  {
    SCOPED_TRACE("focused element of the wrong kind");
    Tree t;
    t.app->elements.erase("AXFocusedUIElement");
    t.app->strings["AXFocusedUIElement"] = "field";
    EXPECT_EQ(focus::read(t.ax, 42), Focus{});
  }
}

TEST(FocusRead, BoundsTheApplicationAndAsksItToExposeItsTree) {
  Tree t;
  focus::read(t.ax, 42);
  ASSERT_EQ(t.ax.timeouts.size(), 1u);
  EXPECT_EQ(t.ax.timeouts[0], (std::pair<std::int32_t, double>{42, 0.25}));
  EXPECT_EQ(t.ax.settings, std::vector<std::string>{"app AXManualAccessibility true"});
}

TEST(FocusRead, ProcessZeroProbesTheFocusedApplication) {
  Tree t(0);
  t.field->strings["AXSubrole"] = "AXSecureTextField";
  t.web_area_above(0, "https://bank.example/");
  EXPECT_EQ(focus::read(t.ax, 0), (Focus{"bank.example", Field::Password}));
}

TEST(FocusHost, TakesTheHostOfHttpUrlsOnly) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"upper_case_host_and_port", "https://Accounts.Example.COM:8443/login",
       "accounts.example.com"},
      {"plain_http", "http://example.com", "example.com"},
      {"user_information", "https://user:p@ss@sso.example.com/x", "sso.example.com"},
      {"at_sign_in_the_path_is_not_user_information", "https://example.com/a@b.c", "example.com"},
      {"at_sign_in_the_query", "https://example.com?to=a@evil.example", "example.com"},
      {"at_sign_in_the_fragment", "https://example.com#me@evil.example", "example.com"},
      {"trailing_dots", "http://example.com..:80/", "example.com"},
      {"scheme_alone", "http://", std::nullopt},
      {"port_alone", "https://:8080/", std::nullopt},
      {"user_information_alone", "https://user@/", std::nullopt},
      {"dots_alone", "https://.../", std::nullopt},
      {"file_url", "file:///Users/me/report.pdf", std::nullopt},
      {"upper_case_scheme", "HTTPS://example.com/", std::nullopt},
      {"other_scheme", "ftp://example.com/", std::nullopt},
      {"bare_host", "example.com", std::nullopt},
      {"non_ascii_letters_kept",
       "https://B\xC3\x9C"
       "CHER.example/",
       "b\xC3\x9C"
       "cher.example"},
      {"ipv4", "http://127.0.0.1:8641/v1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(focus::host(c.text), c.host);
  }
}

}  // namespace
