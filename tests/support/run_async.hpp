#pragma once
// Runs an asynchronous operation of the library to its end on a loop of the
// caller's, so that a test can check the blocking and the asynchronous form
// of the same call with the same expectations.
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace zqtest {

template <class T>
T run_async(asio::io_context& loop, asio::awaitable<T> operation) {
  auto future = asio::co_spawn(loop, std::move(operation), asio::use_future);
  loop.run();
  loop.restart();
  return future.get();
}

}  // namespace zqtest
