// A Beast WebSocket over one of our connections: the handshake, a message
// each way, and a server that trickles a frame forever, which the request's
// deadline cuts as it cuts an HTTP exchange.
#include "platform/httpclient/stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/emulator.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// A WebSocket server on 127.0.0.1 for one connection: it echoes the first
// message, then starts a frame of 1 MiB and sends it a byte every 50 ms.
class TricklingServer {
public:
  TricklingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingServer() {
    stop_ = true;
    thread_.join();
  }
  TricklingServer(const TricklingServer &) = delete;
  TricklingServer &operator=(const TricklingServer &) = delete;

  [[nodiscard]] std::string port() const {
    return std::to_string(acceptor_.local_endpoint().port());
  }

private:
  void serve() {
    boost::beast::error_code ec;
    websocket::stream<tcp::socket> ws(acceptor_.accept(ec));
    if (ec)
      return;
    ws.accept(ec);
    boost::beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec)
      return;
    ws.text(true);
    ws.write(buffer.data(), ec);
    // A text frame header announcing 1 MiB (unmasked, as a server sends).
    const unsigned char header[] = {0x81, 127, 0, 0, 0, 0, 0, 0x10, 0, 0};
    asio::write(ws.next_layer(), asio::buffer(header), ec);
    while (!ec && !stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      asio::write(ws.next_layer(), asio::buffer("x", 1), ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ConnectionStreamTest, AWebSocketRunsUnderEachRequestsDeadline) {
  TricklingServer server;
  const auto limit = 1 * ktime::kSecond * testsupport::SlowdownFactor();
  auto connection =
      httpclient::Connection::Open("127.0.0.1", server.port(), httpclient::Deadline::After(limit));
  ASSERT_TRUE(connection) << connection.error().message();
  asio::io_context io;
  websocket::stream<httpclient::ConnectionStream> ws(std::move(*connection), io.get_executor());

  boost::beast::error_code ec;
  ws.next_layer().SetDeadline(httpclient::Deadline::After(limit));
  ws.handshake("127.0.0.1:" + server.port(), "/api/websocket", ec);
  ASSERT_FALSE(ec) << ec.message();
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"type":"auth"})")), ec);
  ASSERT_FALSE(ec) << ec.message();
  boost::beast::flat_buffer buffer;
  ws.read(buffer, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), R"({"type":"auth"})");

  // The next request gets a deadline of its own, and the trickle is cut there.
  buffer.clear();
  const auto start = std::chrono::steady_clock::now();
  ws.next_layer().SetDeadline(httpclient::Deadline::After(limit));
  ws.read(buffer, ec);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec, boost::beast::error::timeout) << ec.message();
  ASSERT_TRUE(ws.next_layer().LastError());
  EXPECT_TRUE(ws.next_layer().LastError()->Is(httpclient::errTimeout));
  const double limitSeconds = static_cast<double>(limit) / ktime::kSecond;
  EXPECT_GE(took, limitSeconds * 0.99);
  EXPECT_LT(took, limitSeconds + 2.0 * testsupport::SlowdownFactor());
}

} // namespace
