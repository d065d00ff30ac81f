// The request routes driven through the routers themselves, without sockets.
#include "service/api.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "rt/runtime.hpp"

namespace {

using protocol::Status;

// One runtime serves the whole suite. release() leaves it unowned, so it is never freed and
// outlives every test.
class ApiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { runtime = rt::start(2).release(); }
  static inline rt::Runtime* runtime = nullptr;

  // Each test gets a fresh App and store, so ids and statuses never carry over from one test to
  // another.
  std::shared_ptr<api::App> app = [] {
    auto a = std::make_shared<api::App>();
    a->store = store::Store::with_history(std::filesystem::path("/nonexistent/history"));
    a->store->history.reset();  // nothing to write in these tests
    return a;
  }();
  // The owner check asks the Tailscale program, which these tests do not have.
  std::shared_ptr<const http::Router> tailnet = api::tailnet_routes(app);

  // Splits an optional query off at the first '?' and adds a content-type header only when one is
  // given. It then blocks until the router's coroutine, run on the runtime's io, returns the
  // response.
  http::Response call(std::string method, std::string path, std::optional<std::string> ctype = {},
                      std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    auto q = path.find('?');
    if (q != std::string::npos) {
      req.query = path.substr(q + 1);
      path.resize(q);
    }
    req.path = std::move(path);
    if (ctype) req.headers.push_back({"content-type", *ctype});
    req.body = std::move(body);
    return asio::co_spawn(runtime->io, tailnet->dispatch(req), asio::use_future).get();
  }

  // Creates a request with reason "x" and returns its id; the tests expect it to start Pending.
  std::string pending() {
    protocol::CreateRequest c;
    c.reason = "x";
    return app->store->create(c).id;
  }
};

TEST_F(ApiTest, ResolveTrimsNoteAndAnswerAndEmptyBecomesAbsent) {
  auto id = pending();
  testing::internal::CaptureStdout();
  // The note is only whitespace, including U+3000, so it trims to empty and is stored as absent;
  // the answer trims to "42".
  auto r = call("POST", "/v1/requests/" + id + "/resolve", "application/json",
                R"({"note":"  \u3000","answer":" 42 "})");
  // Resolving logs one line naming the id and the new status.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[api] " + id + " \u2192 Resolved\n");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto got = app->store->get(id);
  EXPECT_EQ(got->status, Status::Resolved);
  EXPECT_FALSE(got->note.has_value());
  EXPECT_EQ(got->answer, std::optional<std::string>("42"));
  // The response body is the stored record's JSON.
  EXPECT_EQ(r.body, protocol::to_json(*got));
}

TEST_F(ApiTest, OptionalBodyRules) {
  struct Case {
    std::optional<std::string> ctype;
    std::string body;
    unsigned status;
    Status after;
  };
  // With no content-type the body is ignored and the resolve succeeds. A JSON type with an empty
  // body gives 400, a non-JSON type gives 415 and a note that is not a string gives 422, all
  // leaving the request Pending.
  for (const auto& c : {
           Case{std::nullopt, "not even json", 200, Status::Resolved},
           Case{"application/json", "", 400, Status::Pending},
           Case{"text/plain", "{}", 415, Status::Pending},
           Case{"application/json", R"({"note":5})", 422, Status::Pending},
           Case{"application/json", "{}", 200, Status::Resolved},
       }) {
    // Each case gets a fresh request, so an earlier resolve cannot hide a later failure.
    auto id = pending();
    auto r = call("POST", "/v1/requests/" + id + "/resolve", c.ctype, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(app->store->get(id)->status, c.after) << c.body;
  }
}

TEST_F(ApiTest, FirstCloseWinsAndLaterClosesReportTheStoredStatus) {
  auto id = pending();
  call("POST", "/v1/requests/" + id + "/decline", "application/json", R"({"note":"no"})");
  testing::internal::CaptureStdout();
  // The second close still answers 200 and logs the stored Declined status, and its answer is not
  // kept.
  auto r = call("POST", "/v1/requests/" + id + "/resolve", "application/json", R"({"answer":"x"})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[api] " + id + " \u2192 Declined\n");
  EXPECT_EQ(r.status, 200u);
  auto got = app->store->get(id);
  EXPECT_EQ(got->status, Status::Declined);
  EXPECT_EQ(got->note, std::optional<std::string>("no"));
  EXPECT_FALSE(got->answer.has_value());
}

TEST_F(ApiTest, TailnetRoutesAndUnknownIds) {
  auto id = pending();
  EXPECT_EQ(call("GET", "/v1/requests/" + id).body, protocol::to_json(*app->store->get(id)));
  testing::internal::CaptureStdout();
  for (auto path :
       {"/v1/requests/r_none", "/v1/requests/r_none/resolve", "/v1/requests/r_none/decline"}) {
    // The bare request path is fetched with GET; its resolve and decline are sent with POST.
    auto r = call(std::string(path).ends_with("none") ? "GET" : "POST", path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, "no such request") << path;
  }
  // Unknown ids log nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The tailnet router answers 405 to creating a request.
  EXPECT_EQ(call("POST", "/v1/requests", "application/json", R"({"reason":"x"})").status, 405u);
  // Listing with all=true succeeds.
  EXPECT_EQ(call("GET", "/v1/requests?all=true").status, 200u);
}

}  // namespace
