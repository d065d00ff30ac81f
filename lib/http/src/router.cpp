#include <algorithm>

#include "http/server.hpp"

namespace http {

std::optional<std::string_view> Request::header(std::string_view lower_name) const {
  for (const auto& h : headers)
    if (h.name == lower_name) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::string_view> Params::raw(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

Response json_answer(std::string compact_json) {
  Response r;
  r.content_type = "application/json";
  r.body = std::move(compact_json);
  return r;
}

Response text_answer(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

Response empty_answer(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Walks the path without splitting it into a container: this runs for every route on every
// request, so it must not allocate unless it has parameters to hand out.
bool matches(const std::vector<std::string>& pattern, std::string_view path, Params* params) {
  std::size_t pos = 0;
  for (const auto& want : pattern) {
    if (pos > path.size()) return false;
    auto end = std::min(path.find('/', pos), path.size());
    auto got = path.substr(pos, end - pos);
    pos = end + 1;
    if (is_param(want)) {
      if (got.empty()) return false;
      if (params != nullptr)
        params->values.emplace_back(want.substr(1, want.size() - 2), std::string(got));
    } else if (want != got) {
      return false;
    }
  }
  return pos == path.size() + 1;
}

}  // namespace

void Router::route(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler)});
}

void Router::wrap(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
}

namespace {

rt::awaitable<Response> ready(Response r) {
  co_return r;
}

}  // namespace

rt::awaitable<Response> Router::dispatch(Request& req) const {
  // Without middleware the extra coroutine frame would be pure cost on every request.
  if (middleware_.empty()) return dispatch_inner(req);
  return layer(req, middleware_.size());
}

rt::awaitable<Response> Router::layer(Request& req, std::size_t depth) const {
  if (depth == 0) co_return co_await dispatch_inner(req);
  // Two words, so std::function keeps it inline instead of allocating per request.
  Next next = [this, depth](Request& r) { return layer(r, depth - 1); };
  co_return co_await middleware_[depth - 1](req, next);
}

// Not a coroutine: the handler's own awaitable is handed back, so a request costs no frame of
// the router's, and a waiting one holds none. That is why the parameters live in the request.
rt::awaitable<Response> Router::dispatch_inner(Request& req) const {
  const Route* found = nullptr;
  const Route* get_for_head = nullptr;
  bool path_known = false;
  for (const auto& r : routes_) {
    if (!matches(r.segments, req.path, nullptr)) continue;
    path_known = true;
    if (r.method == req.method) {
      found = &r;
      break;
    }
    if (req.method == "HEAD" && r.method == "GET" && get_for_head == nullptr) get_for_head = &r;
  }
  if (found == nullptr) found = get_for_head;
  if (found == nullptr) return ready(refusal(req, path_known));
  req.params.values.clear();
  matches(found->segments, req.path, &req.params);
  return found->handler(req, req.params);
}

Response Router::refusal(const Request& req, bool path_known) const {
  if (!path_known) return empty_answer(404);
  Response refused = empty_answer(405);
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    if (!matches(r.segments, req.path, nullptr)) continue;
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.emplace_back("HEAD");
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ",") + m;
  refused.headers.push_back({"allow", std::move(allow)});
  return refused;
}

}  // namespace http
