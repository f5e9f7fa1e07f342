// Reading a reply while it is still arriving (for use inside this folder
// only). The HTTP client hands the body to its sink on the thread that
// receives it; a reader that parses each piece there makes the wall time the
// sum of receiving and parsing. With more than one CPU, receiveInto runs the
// reader on a thread of its own instead, fed through a few bounded blocks, so
// that the two overlap; on one CPU it would only add copies and switches, so
// the reader then stays on the receiving thread.
//
//   auto r = receiveInto(severalCPUs(),
//                        [&](std::string_view piece) { return reader.Feed(piece); },
//                        [&](const httpclient::BodySink &sink) { return httpclient::Get(request,
//                        sink); });
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace kelvara {

/// Takes the body's pieces in order; an error ends the body.
using BodyFeed = std::function<base::Status(std::string_view piece)>;
/// A transfer that hands its body to the given sink and stops at its first error.
using Transfer = std::function<base::Result<httpclient::Response>(const httpclient::BodySink &)>;

/// Whether this process may run on more than one CPU.
[[nodiscard]] bool severalCPUs();

/// The size of one block between the receiving and the reading thread.
constexpr std::size_t kBodyBlockSize = 128 * 1024;

/// Runs `transfer` with its body going to `feed`: straight from the sink when
/// `pipelined` is false, else through blocks of about `blockSize` bytes (at
/// most a few at once) to a thread that calls `feed`. Either way `feed` sees
/// the same bytes in the same order, and the result is the same: the first
/// error of `feed`, which also stops the transfer (a little later when
/// pipelined: the blocks still queued are read first), or else the
/// transfer's own result.
[[nodiscard]] base::Result<httpclient::Response>
receiveInto(bool pipelined, const BodyFeed &feed, const Transfer &transfer,
            std::size_t blockSize = kBodyBlockSize);

} // namespace kelvara
