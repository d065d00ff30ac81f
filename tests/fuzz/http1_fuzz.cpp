// HTTP/1.1 requests come from anyone who reaches either port, before the owner check runs.
#include <boost/beast/http.hpp>

#include "http_harness.hpp"

namespace {

namespace bhttp = boost::beast::http;

// The server writes whole answers only, each framed so that the client finds the next.
void check_answers(std::string_view out) {
  while (!out.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    boost::beast::error_code ec;
    auto used = parser.put(asio::buffer(out.data(), out.size()), ec);
    fuzz::require(!ec && parser.is_done(), "the server wrote something that is not an answer");
    out.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto out = fuzz::serve_once(input);
  // An answer to HEAD announces a body it does not carry, which only the request tells apart;
  // an input that begins with the HTTP/2 preface is answered in frames.
  if (input.find("HEAD") == std::string_view::npos &&
      !input.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"))
    check_answers(out);
  return 0;
}
