#pragma once
// The asynchronous operation of the code base: a coroutine on a Boost.Asio executor that ends in
// a Result.
#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace ravik {

namespace asio = boost::asio;

template <class T>
using AsyncResult = asio::awaitable<Result<T>>;

}  // namespace ravik
