#include "kiv/common/unique_fd.hpp"

#include <unistd.h>

namespace kiv::common {

// close(2) releases the descriptor even when it reports an error, so it is never retried.
void UniqueFd::close_fd(int fd) noexcept { ::close(fd); }

}  // namespace kiv::common
