// One place that names the asynchronous runtime's library, so the rest of the tree
// writes asio:: and awaitable<T> without repeating the Boost spelling.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace asio = boost::asio;

namespace rt {
template <class T>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;
using error_code = boost::system::error_code;
}  // namespace rt
