// A completion token that tells Asio the operation continues the coroutine that awaits it.
//
// An operation that finishes at once (a write the socket takes whole, a read of bytes already
// there) is not run inline: Asio queues its completion. Unless the handler says it continues
// the current chain, that queue is the io_context's shared one, which costs its lock and wakes
// an idle io thread (a futex call) that then resumes the coroutine elsewhere, on a cold cache.
// Said to be a continuation, the completion goes to the current thread's own queue and the
// coroutine resumes here, as it would have had it never been suspended. Only the scheduling
// hint changes: executor, allocator and cancellation slot are the awaiting handler's own.
#pragma once

#include <type_traits>
#include <utility>

#include "rt/asio.hpp"

namespace rt {

template <class Token>
struct continuation_t {
  Token token;
};

// continuation(asio::as_tuple(use_awaitable))
template <class Token>
constexpr continuation_t<std::decay_t<Token>> continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

namespace detail {

template <class Handler>
struct continuation_handler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

// Found by Asio through argument-dependent lookup.
template <class Handler>
bool asio_handler_is_continuation(continuation_handler<Handler>*) {
  return true;
}

}  // namespace detail

}  // namespace rt

namespace boost::asio {

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, rt::detail::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const rt::detail::continuation_handler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const rt::detail::continuation_handler<Handler>& h,
                  const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

template <class Token, class... Signatures>
struct async_result<rt::continuation_t<Token>, Signatures...> {
  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    // Copied: Asio takes the inner token by lvalue, and an awaitable's initiation keeps its own
    // copy rather than a reference to this one.
    Token inner(std::forward<RawToken>(token).token);
    return async_initiate<Token, Signatures...>(
        [init = std::forward<Initiation>(initiation)](auto&& handler,
                                                      auto&&... inner_args) mutable {
          using H = std::decay_t<decltype(handler)>;
          std::move(init)(
              rt::detail::continuation_handler<H>{std::forward<decltype(handler)>(handler)},
              std::forward<decltype(inner_args)>(inner_args)...);
        },
        inner, std::forward<Args>(args)...);
  }
};

}  // namespace boost::asio
