// The coroutine form of a request handler: an Asio coroutine that starts
// on the connection's I/O thread and awaits what it waits for (it may end
// on a store's thread; the server goes back to the connection's own). Kept apart
// from http.h, which code without coroutine support includes.
#pragma once

#include <utility>  // before asio/awaitable.hpp, which misses it in Boost 1.74

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/http.h"

namespace http {

// A handler that signals failure only through the response; the one
// exception that may leave it is platform::RandomSourceFailure, which
// abandons the request (see Server). The request and response stay the
// handler's until the coroutine has ended.
#if defined(BOOST_ASIO_HAS_CO_AWAIT)
using AsyncHandler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;
#else
// A compiler without coroutine support in Asio (clang 14 with libstdc++,
// the thread-safety build) compiles code that names ServerOptions but
// makes no coroutine; there the member is a plain function that nothing
// sets.
using AsyncHandler = std::function<void(ResponseWriter&, Request&)>;
#endif

}  // namespace http
