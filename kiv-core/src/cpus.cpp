/*
 * Works out how many CPUs this process may use, as the smaller of its affinity mask and its cgroup
 * CPU quota. For the quota, the process's group paths from /proc/self/cgroup are matched with the
 * cgroup mounts in /proc/self/mountinfo, and each directory from the group up to the mount point
 * is read for a limit. An empty optional means "no limit known" throughout, so unreadable or
 * malformed input drops out of the minimum instead of failing the call.
 */
#include "kiv/core/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "kiv/common/text.hpp"
#include "kiv/core/io.hpp"

namespace kiv::core::cpus {
namespace {

namespace fs = std::filesystem;

// The whole trimmed text must be a number: "100000\n" parses, "max" and "12x" do not. Negative
// values pass, and quota_cpus sorts them out.
std::optional<std::int64_t> parse_int(std::string_view text) noexcept {
  text = common::trim_ascii_space(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Empty parts are kept, so n separators give n + 1 parts and "" gives one empty part. The parts
// are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// Mount points in mountinfo write a space, tab, line feed and backslash as octal escapes.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands.
    const bool escape =
        field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos;
    if (escape) {
      // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = read_file(path.string());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Where the process's group sits in one hierarchy: the path from /proc/self/cgroup.
struct Membership {
  std::optional<std::string> v2;  // the "0::" line
  std::optional<std::string> v1;  // the hierarchy whose controllers include "cpu"
};

// "0::/a/b" fills v2 and "4:cpu,cpuacct:/a" fills v1; a system that mounts both versions can fill
// both. Only the first two colons split a line, so the path may contain more.
Membership read_membership(const fs::path& root) {
  Membership m;
  const auto text = read_text(root / "proc/self/cgroup");
  if (!text) return m;
  for (std::string_view line : split(*text, '\n')) {
    // hierarchy-id:controller-list:path
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      m.v2 = std::string(path);
    } else {
      for (std::string_view c : split(controllers, ',')) {
        // Whole names are compared, so "cpuset" and "cpuacct" do not count.
        if (c == "cpu") m.v1 = std::string(path);
      }
    }
  }
  return m;
}

// Reads the limit of one group directory.
std::optional<unsigned> group_limit(const fs::path& dir, bool v2) {
  if (v2) {
    const auto text = read_text(dir / "cpu.max");
    return text ? parse_cpu_max(*text) : std::nullopt;
  }
  // Version 1 keeps the two numbers in separate files and writes a quota of -1 for no limit, which
  // quota_cpus turns into an empty result.
  const auto quota = read_text(dir / "cpu.cfs_quota_us");
  const auto period = read_text(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const auto q = parse_int(*quota);
  const auto p = parse_int(*period);
  return q && p ? quota_cpus(*q, *p) : std::nullopt;
}

// The smallest limit from the group's directory up to the hierarchy's mount point.
std::optional<unsigned> hierarchy_limit(const fs::path& root, std::string_view mount_root,
                                        std::string_view mount_point, std::string_view group,
                                        bool v2) {
  // The group's path is given from the hierarchy's root; the mount may show a subtree of it.
  std::string_view rel = group;
  if (mount_root != "/") {
    if (!group.starts_with(mount_root)) return std::nullopt;
    rel.remove_prefix(mount_root.size());
    // The prefix must end at a path separator: under a mount root of "/a/b", the group "/a/b/c"
    // leaves "/c", while "/a/bc" leaves "c" and is not part of this mount.
    if (!rel.empty() && rel.front() != '/') return std::nullopt;
  }
  // Both paths are made relative before joining, because appending an absolute path would discard
  // root or top.
  const fs::path top = root / fs::path(mount_point).relative_path();
  fs::path below = fs::path(rel).relative_path().lexically_normal();
  std::optional<unsigned> limit;
  // Every level of the path may set its own quota; the tightest one holds.
  while (true) {
    if (const auto here = group_limit(top / below, v2)) {
      limit = limit ? std::min(*limit, *here) : *here;
    }
    // Tested after the read, so the mount point's own directory is included: "a/b" is followed by
    // "a" and then by the empty path.
    if (below.empty() || below == ".") break;
    below = below.parent_path();
  }
  return limit;
}

}  // namespace

// Rounds down but never below 1: 250000 / 100000 gives 2, and 50000 / 100000 gives 0, raised to 1.
// The upper bound keeps the cast to unsigned in range. A zero or negative value means no limit,
// which also rules out a division by zero.
std::optional<unsigned> quota_cpus(std::int64_t quota_us, std::int64_t period_us) noexcept {
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  return static_cast<unsigned>(std::clamp<std::int64_t>(quota_us / period_us, 1, 1 << 20));
}

// Takes "quota period": "400000 100000" gives 4, and "max 100000" gives no limit.
std::optional<unsigned> parse_cpu_max(std::string_view text) noexcept {
  text = common::trim_ascii_space(text);
  const auto space = text.find(' ');
  const std::string_view quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = parse_int(quota);
  // The period may be left out, in which case it is the kernel's default of 100 ms.
  const auto p = space == std::string_view::npos ? std::optional<std::int64_t>(100000)
                                                 : parse_int(text.substr(space + 1));
  return q && p ? quota_cpus(*q, *p) : std::nullopt;
}

std::optional<unsigned> cgroup_quota(const fs::path& root) {
  const Membership member = read_membership(root);
  if (!member.v1 && !member.v2) return std::nullopt;
  const auto mounts = read_text(root / "proc/self/mountinfo");
  if (!mounts) return std::nullopt;
  std::optional<unsigned> limit;
  for (std::string_view line : split(*mounts, '\n')) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const auto fields = split(line, ' ');
    // The number of optional fields varies, so the fields after them are found from the "-"
    // separator. The size check guarantees that fields[4] and dash[3] exist.
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view fstype = dash[1];
    const std::string mount_root = unescape_mount_field(fields[3]);
    const std::string mount_point = unescape_mount_field(fields[4]);
    std::optional<unsigned> here;
    if (fstype == "cgroup2" && member.v2) {
      here = hierarchy_limit(root, mount_root, mount_point, *member.v2, true);
    } else if (fstype == "cgroup" && member.v1) {
      const auto options = split(dash[3], ',');
      // Each version 1 hierarchy is a mount of its own, and its super options name its
      // controllers; only the one with "cpu" matches the path in member.v1.
      if (std::find(options.begin(), options.end(), std::string_view("cpu")) == options.end()) {
        continue;
      }
      here = hierarchy_limit(root, mount_root, mount_point, *member.v1, false);
    }
    // Several mounts may show the group, and the tightest limit found through any of them is kept.
    if (here) limit = limit ? std::min(*limit, *here) : *here;
  }
  return limit;
}

std::optional<std::vector<unsigned>> allowed() {
  // The mask may be larger than the default set on machines with many CPUs: grow it until
  // the kernel's mask fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    const auto free_set = [](cpu_set_t* set) { CPU_FREE(set); };
    // Each pass allocates a set of its own size, and the previous one is freed at the end of its
    // pass. CPU_FREE is a macro, hence the lambda as deleter.
    const std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(cpus), free_set);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    // CPU_ALLOC does not clear the memory it returns.
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      std::vector<unsigned> ids;
      for (int cpu = 0; cpu < cpus; ++cpu) {
        if (CPU_ISSET_S(static_cast<std::size_t>(cpu), size, set.get())) {
          ids.push_back(static_cast<unsigned>(cpu));
        }
      }
      return ids;
    }
    // EINVAL is the kernel's answer to a mask that is too small, so only that is worth another try
    // with twice the size.
    if (errno != EINVAL) break;
  }
  return std::nullopt;
}

// Falls back to the count of online CPUs when the mask cannot be read; that count ignores any
// pinning.
std::optional<unsigned> affinity_count() {
  if (const auto ids = allowed(); ids && !ids->empty()) {
    return static_cast<unsigned>(ids->size());
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<unsigned>(online);
  return std::nullopt;
}

// With 8 CPUs in the mask and a quota of 2 the result is 2. It is never 0: an empty mask is not
// counted, a quota is at least 1, and 1 is returned when neither is known.
unsigned available() {
  const std::optional<unsigned> mask = affinity_count();
  const std::optional<unsigned> quota = cgroup_quota();
  if (mask && quota) return std::min(*mask, *quota);
  if (mask) return *mask;
  if (quota) return *quota;
  return 1;
}

}  // namespace kiv::core::cpus
