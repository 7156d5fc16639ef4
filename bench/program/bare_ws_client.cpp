// A bare Beast WebSocket client: reads text messages from a URL's host/port until the server
// closes, then prints "<messages> <seconds from the first message to the close>".
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_ws_client HOST PORT\n");
        return 2;
    }
    namespace beast = boost::beast;
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve(argv[1], argv[2]));
    ws.handshake(argv[1], "/");
    beast::flat_buffer buffer;
    long count = 0;
    std::chrono::steady_clock::time_point first;
    beast::error_code ec;
    for (;;) {
        ws.read(buffer, ec);
        if (ec) {
            break;
        }
        if (count++ == 0) {
            first = std::chrono::steady_clock::now();
        }
        buffer.consume(buffer.size());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    std::printf("%ld %.6f\n", count, seconds);
    return 0;
}
