// Time-limited TCP connect (see KXLTcpPipe.h).
#include "KXLConnection/KXLTcpPipe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/asio/connect.hpp>

#include "KXLControl/KXLEventLoop.h"

namespace KXL {

namespace {

// Returns -1 so that a caller can report and leave in one statement; errno is set last because
// copying the text may allocate and change it.
int fail(int error, const std::string& text, std::string* why) {
    if (why != nullptr)
        *why = text;
    errno = error;
    return -1;
}

}  // namespace

int tcp_connect(boost::asio::ip::tcp::socket& socket, const std::string& host, int port,
                int seconds, std::string* why) {
    namespace asio = boost::asio;
    using boost::asio::ip::tcp;

    if (host.empty() || port <= 0 || port > 65535)
        return fail(EINVAL, "no host or no valid port given", why);
    // The downcast is unchecked: it holds only for a socket whose executor belongs to an
    // io_context.
    asio::io_context& context = static_cast<asio::io_context&>(socket.get_executor().context());

    // Name resolution is synchronous: the asynchronous resolver would start
    // a thread of its own, and this program keeps to one thread.
    boost::system::error_code ec;
    tcp::resolver resolver(context);
    tcp::resolver::results_type endpoints =
        resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty())
        return fail(EHOSTUNREACH, "cannot resolve '" + host + "': " + ec.message(), why);

    bool done = false;
    boost::system::error_code result = asio::error::timed_out;
    // The handler writes to locals by reference, so this function must not return before it has
    // run.
    asio::async_connect(socket, endpoints,
                        [&](const boost::system::error_code& e, const tcp::endpoint&) {
                            done = true;
                            result = e;
                        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Clears a stopped state left by an earlier run, which would make run_one_until return 0 at
    // once.
    context.restart();
    for (auto now = std::chrono::steady_clock::now();
         !done && now < deadline && !KXLCancelScope::cancelled();
         now = std::chrono::steady_clock::now()) {
        // Waiting in slices lets the loop notice a cancelled scope before the deadline. A 0 from a
        // slice that merely ran out leaves the context usable; only a stopped one needs the
        // restart.
        if (context.run_one_until(std::min(deadline, now + KXLCancelScope::kSlice)) == 0 &&
            context.stopped())
            context.restart();
    }
    // Reached on cancellation as well as at the deadline; both report ETIMEDOUT.
    if (!done) {
        // Cancels the attempt; its handler runs with operation_aborted.
        socket.close(ec);
        context.restart();
        while (!done && context.run_one() != 0) {
        }
        return fail(ETIMEDOUT,
                    "connecting to " + host + ":" + std::to_string(port) + " has timed out", why);
    }
    if (result) {
        socket.close(ec);
        // Only system category values are errno numbers, so ENETUNREACH passes through unchanged
        // while an error of Asio's own categories becomes ECONNREFUSED.
        const int error =
            result.category() == boost::system::system_category() ? result.value() : ECONNREFUSED;
        return fail(
            error,
            "cannot connect to " + host + ":" + std::to_string(port) + ": " + result.message(),
            why);
    }
    // Small writes go out without Nagle's delay; a failure here is ignored, as the connection
    // works without it.
    socket.set_option(tcp::no_delay(true), ec);
    return 0;
}

}  // namespace KXL
