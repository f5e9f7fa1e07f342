// gzip decoding by zlib.
#include "platform/httpclient/gzip.hpp"

#include <zlib.h>

#include <array>

namespace httpclient {

// Decodes a gzip body that arrives in pieces cut at any byte, keeping zlib's state here between
// calls of Feed. The stream is opened by the first non-empty piece, and Finish then judges by the
// two flags whether the body was whole.
struct GzipDecoder::Impl {
  z_stream z{};
  bool open = false;
  bool memberEnded = false; ///< the last member's trailer has been read
  bool sawInput = false;
  Output output;
  std::array<char, 16 * 1024> buffer{};

  // inflateEnd may only follow a successful inflateInit2, which is what `open` records.
  ~Impl() {
    if (open)
      inflateEnd(&z);
  }
};

GzipDecoder::GzipDecoder(Output output) : impl_(std::make_unique<Impl>()) {
  impl_->output = std::move(output);
}

GzipDecoder::~GzipDecoder() = default;

base::Status GzipDecoder::Feed(std::string_view compressed) {
  Impl &d = *impl_;
  // An empty piece leaves `sawInput` unset, so a body of no bytes passes Finish.
  if (compressed.empty())
    return {};
  d.sawInput = true;
  if (!d.open) {
    // 16 + 15: a gzip header and trailer around a deflate stream with up to
    // the largest window.
    if (inflateInit2(&d.z, 16 + MAX_WBITS) != Z_OK)
      return base::Fail("gzip: cannot start decoding");
    d.open = true;
  }
  d.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
  d.z.avail_in = static_cast<uInt>(compressed.size());
  while (d.z.avail_in > 0) {
    // The reset waits for further input; done right at the member's end, it would make Finish
    // reject a complete body.
    if (d.memberEnded) {
      // Another member follows the one just ended.
      if (inflateReset(&d.z) != Z_OK)
        return base::Fail("gzip: cannot start the next member");
      d.memberEnded = false;
    }
    d.z.next_out = reinterpret_cast<Bytef *>(d.buffer.data());
    d.z.avail_out = static_cast<uInt>(d.buffer.size());
    int rc = inflate(&d.z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return base::Fail(std::string("gzip: the body is not valid gzip: ") +
                        (d.z.msg != nullptr ? d.z.msg : "corrupt data"));
    // A full buffer just means another round: 40,000 decoded bytes can leave as 16,384, 16,384 and
    // 7,232.
    std::size_t produced = d.buffer.size() - d.z.avail_out;
    if (produced > 0)
      if (auto s = d.output(std::string_view(d.buffer.data(), produced)); !s)
        return s;
    if (rc == Z_STREAM_END)
      d.memberEnded = true;
    else if (rc == Z_BUF_ERROR && produced == 0)
      break; // needs more input
  }
  return {};
}

base::Status GzipDecoder::Finish() {
  if (impl_->sawInput && !impl_->memberEnded)
    return base::Fail("gzip: the body ends in the middle of the compressed data");
  return {};
}

} // namespace httpclient
