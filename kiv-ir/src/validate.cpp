/*
 * Looks for references in an IrConfig that lead nowhere and collects them as findings, each with a
 * path to the place and a message, so one run reports problems from the whole configuration.
 * validate compares the version, then walks the servers and after them the listeners. All helpers
 * append to the one report that validate owns and returns. A single LocationChecker serves the
 * locations of all servers, and the path text grows on the way down, as in
 * servers[0].locations[2].proxy.uri. Nothing in the configuration is changed.
 */
#include "kiv/ir/validate.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/overloaded.hpp"

namespace kiv::ir::validate {

std::string ValidationError::to_string() const { return fmt::format("{}", *this); }

void ValidationReport::err(std::string path, std::string message) {
  errors.push_back(ValidationError{std::move(path), std::move(message)});
}

std::string ValidationReport::to_string() const { return fmt::format("{}", *this); }

namespace {

// References are positions in the model's lists, and each record also carries its own
// position as `id`. A reference is only usable when both agree: an id that matched some record
// while the reference pointed past the list (or at another record) would send the engine to
// the wrong record, or out of bounds.
template <class Record, class Ref>
bool refers_to_record(const std::vector<Record>& records, Ref ref) {
  // The range test has to stand first, because it guards the indexing. With two records whose ids
  // are 0 and 1, ref 1 passes, while ref 2 fails before the vector is read.
  return ref < records.size() && records[ref].id == ref;
}

class LocationChecker {
 public:
  LocationChecker(ValidationReport& report, const IrConfig& config)
      : report_(report),
        config_(config),
        // The model promises a table; a missing one holds no slot at all.
        var_count_(config.vars ? config.vars->len() : 0) {}

  void check(const Location& location, const std::string& path) {
    // There is one lambda per kind of content and no catch-all, so a kind added to the variant
    // without a lambda here fails to compile instead of going unchecked.
    std::visit(overloaded{
                   [&](const phase::content_handler::Static& h) { check_static(h, path); },
                   [&](const phase::content_handler::Return& h) { check_return(h, path); },
                   [&](const phase::content_handler::Proxy& h) { check_proxy(h, path); },
                   [&](const phase::content_handler::FastCgi& h) { check_fastcgi(h, path); },
                   [](const phase::content_handler::NotFound&) {},
               },
               location.content);
  }

 private:
  void check_static(const phase::content_handler::Static& h, const std::string& path) {
    check_slots(h.root, path, "root");
    for (const Template& index : h.index) check_slots(index, path, "index");
  }

  void check_return(const phase::content_handler::Return& h, const std::string& path) {
    if (h.body) check_slots(*h.body, path, "return.body");
    if (h.location) check_slots(*h.location, path, "return.location");
  }

  void check_proxy(const phase::content_handler::Proxy& h, const std::string& path) {
    if (const auto* target = std::get_if<phase::proxy_target::Upstream>(&h.target)) {
      check_upstream(target->upstream, path);
    }
    // The URI does not belong to the target, so it is checked for each kind of target, while the
    // host exists only in a Dynamic one.
    if (h.uri) check_slots(*h.uri, path, "proxy.uri");
    if (const auto* target = std::get_if<phase::proxy_target::Dynamic>(&h.target)) {
      check_slots(target->host, path, "proxy.host");
    }
  }

  void check_fastcgi(const phase::content_handler::FastCgi& h, const std::string& path) {
    if (const auto* target = std::get_if<phase::fastcgi_target::Upstream>(&h.target)) {
      check_upstream(target->upstream, path);
    }
    check_slots(h.root, path, "fastcgi.root");
    for (const phase::FastCgiParam& param : h.params) {
      check_slots(param.value, path, "fastcgi_param");
    }
  }

  void check_upstream(UpstreamRef ref, const std::string& path) {
    if (!refers_to_record(config_.upstreams, ref)) {
      report_.err(fmt::format("{}.content", path),
                  fmt::format("references unknown upstream {}", ref));
    }
  }

  // One finding per variable part that names a slot outside the table, repetitions included.
  void check_slots(const Template& t, const std::string& path, std::string_view field) {
    for (const TemplatePart& part : t.parts()) {
      const auto* var = std::get_if<var::template_part::Var>(&part);
      // Literal parts name no slot and are skipped; the null test must come before the read of
      // ref. With a table of 3 variables, slot 2 passes and slot 3 is reported.
      if (var == nullptr || var->ref < var_count_) continue;
      report_.err(fmt::format("{}.{}", path, field),
                  fmt::format("dangling variable slot {}", var->ref));
    }
  }

  // Both references are borrowed: the report and the configuration must outlive the checker.
  ValidationReport& report_;
  const IrConfig& config_;
  // Read once, at construction, so the table must not grow or shrink between that and the checks.
  std::size_t var_count_;
};

void check_server(ValidationReport& report, const IrConfig& config, LocationChecker& locations,
                  const Server& server, std::size_t position) {
  const std::string path = fmt::format("servers[{}]", position);

  for (const std::uint32_t listener : server.listeners) {
    if (listener >= config.listeners.size()) {
      report.err(path, fmt::format("references unknown listener index {}", listener));
    }
  }

  // Identifiers need only be unique within a server: that is where the engine looks them up.
  std::unordered_set<LocationId> ids;
  ids.reserve(server.locations.size());
  for (std::size_t i = 0; i < server.locations.size(); ++i) {
    const Location& location = server.locations[i];
    const std::string location_path = fmt::format("{}.locations[{}]", path, i);
    // insert gives false in second when the id is already in the set. The repeated location is
    // reported and its content is still checked below.
    if (!ids.insert(location.id).second) {
      report.err(location_path, fmt::format("duplicate location id {}", location.id));
    }
    locations.check(location, location_path);
  }

  // This loop needs the full id set, so it runs after the loop over the locations. A name may then
  // refer to a location at any position in the same server, but not to one in another server.
  for (const auto& [name, id] : server.named_locations) {
    if (!ids.contains(id)) {
      report.err(path, fmt::format("named location @{} references unknown location {}", name, id));
    }
  }
}

void check_listener(ValidationReport& report, const IrConfig& config, const Listener& listener,
                    std::size_t position) {
  // Having no default server is a valid choice and passes. The has-value test also guards the two
  // dereferences.
  if (listener.default_server && !refers_to_record(config.servers, *listener.default_server)) {
    report.err(fmt::format("listeners[{}].default_server", position),
               fmt::format("references unknown server {}", *listener.default_server));
  }
  if (listener.http2 && !listener.tls) {
    report.err(fmt::format("listeners[{}]", position),
               "HTTP/2 enabled without TLS (h2c); set tls or disable h2");
  }
}

}  // namespace

ValidationReport validate(const IrConfig& config) {
  ValidationReport report;

  if (config.version != ENGINE_VERSION) {
    report.err("version", fmt::format("IR version {} does not match engine version {}",
                                      config.version, ENGINE_VERSION));
  }

  LocationChecker locations(report, config);
  for (std::size_t i = 0; i < config.servers.size(); ++i) {
    check_server(report, config, locations, config.servers[i], i);
  }
  for (std::size_t i = 0; i < config.listeners.size(); ++i) {
    check_listener(report, config, config.listeners[i], i);
  }
  return report;
}

}  // namespace kiv::ir::validate
