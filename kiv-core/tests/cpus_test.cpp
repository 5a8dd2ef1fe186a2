/*
 * Checks how a usable CPU count is worked out from three sources: quota text, the cgroup files
 * located through /proc/self, and the scheduler's affinity mask. The cgroup tests lay out such
 * files under a temporary directory and pass it as the root, so the host's own limits play no
 * part. The last test works on the running process instead, narrowing its affinity mask and then
 * restoring it.
 */
#include "kiv/core/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <string>

#include "kiv/core/testing/temp_dir.hpp"

namespace kiv::core::cpus {
namespace {

namespace fs = std::filesystem;

TEST(QuotaParsing, WholeCpusRoundedDownAtLeastOne) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> want;
  };
  // 150000 / 100000 is 1.5 and rounds down to 1, while 50000 / 100000 would round down to 0 and is
  // raised to 1. A lone 400000 gives 4, so a missing period counts as 100000. A zero or negative
  // quota means no quota, not one CPU.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000", 1u},
      {"50000 100000", 1u},
      {"400000", 4u},
      {"0 100000", std::nullopt},
      {"-1 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"", std::nullopt},
      {"x 100000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cpu_max(c.text), c.want);
  }
  EXPECT_EQ(quota_cpus(-1, 100000), std::nullopt);  // cgroup v1: no limit
  EXPECT_EQ(quota_cpus(350000, 100000), 3u);
}

// A stand-in for / with its own /proc/self and cgroup files.
class CgroupTree : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& content) {
    dir_.write(relative, content);
  }

  const testing::TempDir dir_{"kiv-cpus"};
  // Members are initialised in declaration order, so dir_ has to stay above root_, which reads its
  // path.
  const fs::path root_ = dir_.path();
};

TEST_F(CgroupTree, V2TakesTheTightestLevelOfThePath) {
  write("proc/self/cgroup", "0::/system.slice/kiv.service\n");
  write("proc/self/mountinfo",
        "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
  write("sys/fs/cgroup/system.slice/kiv.service/cpu.max", "max 100000\n");
  write("sys/fs/cgroup/system.slice/cpu.max", "300000 100000\n");
  EXPECT_EQ(cgroup_quota(root_), 3u);
  // The service's own 2 now undercuts the 3 of its parent slice. The second call on the same root
  // must see the new content, so a result may not be cached per root.
  write("sys/fs/cgroup/system.slice/kiv.service/cpu.max", "200000 100000\n");
  EXPECT_EQ(cgroup_quota(root_), 2u);
}

TEST_F(CgroupTree, V1FindsTheCpuControllerMount) {
  // The cpu controller shares its hierarchy with cpuacct, mounted at a path with a space.
  write("proc/self/cgroup", "5:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n0::/\n");
  // Mountinfo writes a space as an octal escape, which has to be decoded to reach the "cpu acct"
  // directory. 250000 / 100000 gives 2; the memory mount would give 1.
  write("proc/self/mountinfo",
        "33 32 0:30 / /sys/fs/cgroup/cpu\\040acct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n");
  write("sys/fs/cgroup/cpu acct/docker/abc/cpu.cfs_quota_us", "250000\n");
  write("sys/fs/cgroup/cpu acct/docker/abc/cpu.cfs_period_us", "100000\n");
  write("sys/fs/cgroup/memory/docker/abc/cpu.cfs_quota_us", "100000\n");  // not the cpu one
  write("sys/fs/cgroup/memory/docker/abc/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_quota(root_), 2u);
}

TEST_F(CgroupTree, MountOfASubtreeIsReadFromItsRoot) {
  // Inside a container the hierarchy is mounted from the container's own group.
  write("proc/self/cgroup", "0::/kubepods/pod1\n");
  // The mount's root, /kubepods, is taken off the group path /kubepods/pod1, which leaves pod1 to
  // look up below the mount point.
  write("proc/self/mountinfo", "30 23 0:26 /kubepods /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  write("sys/fs/cgroup/pod1/cpu.max", "100000 100000\n");
  EXPECT_EQ(cgroup_quota(root_), 1u);
}

TEST_F(CgroupTree, NoQuotaOrNothingToReadGivesNothing) {
  EXPECT_EQ(cgroup_quota(root_), std::nullopt);  // no /proc at all
  write("proc/self/cgroup", "0::/\n");
  write("proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  EXPECT_EQ(cgroup_quota(root_), std::nullopt);  // the root group has no cpu.max
  write("sys/fs/cgroup/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_quota(root_), std::nullopt);
}

TEST(Available, WithinTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const auto mask = static_cast<unsigned>(CPU_COUNT(&set));
  EXPECT_EQ(affinity_count(), mask);
  EXPECT_GE(available(), 1u);
  EXPECT_LE(available(), mask);

  // A narrower mask is seen at once.
  cpu_set_t one;
  CPU_ZERO(&one);
  // Take the lowest CPU already in the mask, since the kernel refuses a mask that holds no CPU the
  // thread may use.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // EXPECT rather than ASSERT: a failure here must not return before the full mask is put back for
  // the tests that follow.
  EXPECT_EQ(available(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace
}  // namespace kiv::core::cpus
