// Waiting for a socket under the deadline: poll() bounded by the time left.
#include "platform/httpclient/deadline.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace httpclient {

base::Status Deadline::Wait(int fd, bool forWrite) const {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
    if (left <= 0)
      return base::Fail(errTimeout);
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0)
      return {};
    if (n < 0 && errno != EINTR)
      return base::Fail(std::string("poll: ") + std::strerror(errno));
  }
}

} // namespace httpclient
