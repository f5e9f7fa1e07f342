// Streaming gzip decoding of a reply body, piece by piece as it arrives; the
// decoded bytes go on to the body sink. Concatenated gzip members decode as
// one body, as the format allows.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/error/error.hpp"

namespace httpclient {

class GzipDecoder {
public:
  using Output = std::function<base::Status(std::string_view)>;
  explicit GzipDecoder(Output output);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder &) = delete;
  GzipDecoder &operator=(const GzipDecoder &) = delete;

  /// Decodes `compressed`, handing what it yields to the output; an error of
  /// the output stops the decoding and is returned as it is.
  [[nodiscard]] base::Status Feed(std::string_view compressed);
  /// At the end of the body: an error unless the last member was complete.
  [[nodiscard]] base::Status Finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace httpclient
