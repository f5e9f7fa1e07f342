// A Connection as a synchronous Asio/Beast stream, for what Beast runs over
// one of our connections (TLS, proxy tunnel and all), such as a WebSocket:
//
//   boost::asio::io_context io; // never run: only the sync calls are used
//   httpclient::ConnectionStream stream(std::move(connection), io.get_executor());
//   boost::beast::websocket::stream<httpclient::ConnectionStream> ws(std::move(stream));
//   ws.next_layer().SetDeadline(httpclient::Deadline::After(10 * ktime::kSecond));
//   ws.handshake(host, "/api/websocket", ec);   // every read and write under that deadline
//   ...
//   ws.next_layer().SetDeadline(httpclient::Deadline::After(10 * ktime::kSecond)); // next request
//   ws.write(..., ec); ws.read(buffer, ec);
//   if (ec) return base::Fail(*ws.next_layer().LastError()); // "Timeout", errTimeout kept
//
// Every read_some and write_some goes through Connection::Read and Write with
// the deadline set last, so the deadline is asked on every read and write of
// every frame (deadline.hpp), and a peer that trickles or floods frames is
// cut when it passes, exactly as an HTTP exchange is. Set one deadline per
// request; until the first SetDeadline every call fails as timed out.
//
// Failures come back as error codes, as Beast wants them: a passed deadline
// as boost::beast::error::timeout, the peer's close as end of file, anything
// else as an I/O error; LastError keeps the client's own error with its words.
//
// Only synchronous use: there are no async_read_some or async_write_some.
// Thread safety: one thread at a time, like the Connection under it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/httpclient/connection.hpp"
#include "platform/httpclient/deadline.hpp"

namespace httpclient {

class ConnectionStream {
public:
  using executor_type = boost::asio::any_io_executor;

  /// `executor` is only handed to whoever asks (Beast's WebSocket stream
  /// makes a timer with it that the synchronous calls never start); it must
  /// belong to an io_context that outlives the stream.
  ConnectionStream(std::unique_ptr<Connection> connection, executor_type executor)
      : connection_(std::move(connection)), executor_(std::move(executor)) {}

  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }

  /// The deadline of the request about to be made; every read and write asks it.
  void SetDeadline(Deadline deadline) { deadline_ = deadline; }
  [[nodiscard]] Deadline deadline() const { return deadline_; }

  /// The client's error behind the last failed read or write, if any.
  [[nodiscard]] const std::optional<base::Error> &LastError() const { return lastError_; }

  [[nodiscard]] Connection &connection() { return *connection_; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence &buffers, boost::beast::error_code &ec) {
    auto into = first<boost::asio::mutable_buffer>(buffers);
    ec = {};
    if (into.size() == 0)
      return 0;
    auto got = connection_->Read(static_cast<char *>(into.data()), into.size(), deadline_);
    if (!got)
      return failed(got.error(), ec);
    if (*got == 0)
      ec = boost::asio::error::eof;
    return *got;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence &buffers, boost::beast::error_code &ec) {
    auto from = first<boost::asio::const_buffer>(buffers);
    ec = {};
    if (from.size() == 0)
      return 0;
    auto written = connection_->Write(
        std::string_view(static_cast<const char *>(from.data()), from.size()), deadline_);
    if (!written)
      return failed(written.error(), ec);
    return from.size();
  }

  template <class MutableBufferSequence> std::size_t read_some(const MutableBufferSequence &b) {
    boost::beast::error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec)
      throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence> std::size_t write_some(const ConstBufferSequence &b) {
    boost::beast::error_code ec;
    std::size_t n = write_some(b, ec);
    if (ec)
      throw boost::system::system_error(ec);
    return n;
  }

private:
  // The first buffer of a sequence that is not empty (an empty one when all
  // are), as read_some and write_some may stop short of the rest.
  template <class Buffer, class Buffers> static Buffer first(const Buffers &buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it)
      if (Buffer b(*it); b.size() > 0)
        return b;
    return Buffer();
  }

  std::size_t failed(const base::Error &error, boost::beast::error_code &ec) {
    lastError_ = error;
    ec = error.Is(errTimeout) ? boost::beast::error_code(boost::beast::error::timeout)
                              : boost::beast::error_code(boost::asio::error::connection_reset);
    return 0;
  }

  std::unique_ptr<Connection> connection_;
  executor_type executor_;
  Deadline deadline_{Clock::time_point::min()};
  std::optional<base::Error> lastError_;
};

/// Beast's WebSocket close ends with this: the connection itself is closed
/// when the stream goes, so nothing is left to do here.
inline void teardown(boost::beast::role_type, ConnectionStream &, boost::beast::error_code &ec) {
  ec = {};
}

} // namespace httpclient
