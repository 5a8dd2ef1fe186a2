#pragma once

// How many CPUs this process may use: the default number of serving threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv::core::cpus {

// The CPUs of the process's affinity mask, limited by the CPU quota of its control group
// where one is set; 1 when neither can be determined.
unsigned available();

// The CPU ids of the calling thread's affinity mask, in increasing order (a new thread starts
// with the mask of the thread that created it); nothing when the mask cannot be read.
std::optional<std::vector<unsigned>> allowed();

// The number of CPUs in the process's affinity mask, or the number online when the mask
// cannot be read; nothing when neither is known.
std::optional<unsigned> affinity_count();

// The whole CPUs that the process's control group quota allows (at least 1), the smallest
// along the group's path up to the hierarchy's root; nothing when no quota is set or none
// can be read. Both cgroup versions are read. `root` stands in for "/" so that tests can
// supply their own /proc and /sys.
std::optional<unsigned> cgroup_quota(const std::filesystem::path& root = "/");

// The whole CPUs of a quota and period in microseconds, rounded down, at least 1; nothing for
// a quota that is not positive (no limit) or a zero period.
std::optional<unsigned> quota_cpus(std::int64_t quota_us, std::int64_t period_us) noexcept;

// The content of a cgroup v2 "cpu.max" file ("max 100000", or "150000 100000") as whole
// CPUs; nothing for "max" or an unreadable text.
std::optional<unsigned> parse_cpu_max(std::string_view text) noexcept;

}  // namespace kiv::core::cpus
