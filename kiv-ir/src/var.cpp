/*
 * Gives variable names small slot numbers and represents configuration text as templates that
 * refer to those slots. VarTable hands out slots in order of first use and keeps name, kind and
 * lookup index in step; a Template holds literal parts and Var parts, whose ref is such a slot.
 * The built-in names live in a fixed table apart from VarTable, searched in both directions by the
 * intrinsic functions.
 */
#include "kiv/ir/var.hpp"

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <utility>

namespace kiv::ir::var {
namespace {

// Primary names, indexed by the numeric value of `Intrinsic`.
constexpr std::array<std::string_view, INTRINSIC_COUNT> INTRINSIC_NAMES = {
    "uri",
    "request_uri",
    "args",
    "request_method",
    "scheme",
    "host",
    "server_name",
    "server_port",
    "remote_addr",
    "remote_port",
    "status",
    "body_bytes_sent",
    "request_time",
    "document_root",
    "request_filename",
    "upstream_addr",
    "upstream_status",
    "upstream_response_time",
    "upstream_cache_status",
    "request",
    "time_local",
    "remote_user",
    "time_iso8601",
    "server_protocol",
    "request_length",
    "bytes_sent",
    "connection",
    "connection_requests",
    "msec",
    "upstream_connect_time",
    "upstream_header_time",
    "proxy_add_x_forwarded_for",
    "binary_remote_addr",
    "fastcgi_script_name",
    "fastcgi_path_info",
    "server_addr",
    "https",
    "kiv_version",
};

// The names are found by enumerator value, so KivVersion has to stay last: with 38 names its value
// is 37.
static_assert(static_cast<std::size_t>(Intrinsic::KivVersion) + 1 == INTRINSIC_COUNT);

}  // namespace

std::string_view intrinsic_name(Intrinsic which) noexcept {
  return INTRINSIC_NAMES[static_cast<std::size_t>(which)];
}

std::optional<Intrinsic> intrinsic_from_name(std::string_view name) noexcept {
  // Only consulted while a configuration is lowered; a scan of 38 short names is plenty.
  for (std::size_t i = 0; i < INTRINSIC_NAMES.size(); ++i) {
    if (INTRINSIC_NAMES[i] == name) return static_cast<Intrinsic>(i);
  }
  // Aliases work one way only: document_uri gives Intrinsic::Uri, whose name comes back as uri.
  if (name == "document_uri") return Intrinsic::Uri;
  if (name == "query_string") return Intrinsic::Args;
  return std::nullopt;
}

std::string VarError::message() const {
  return fmt::format("too many distinct variable names (at most {})", MAX_VARS);
}

Expected<VarRef, VarError> VarTable::intern(std::string_view name, VarKind kind) {
  // A known name keeps its slot and its stored kind; the kind passed in is ignored.
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  // A VarRef cannot name a slot past MAX_VARS - 1; refusing here keeps two names from ever
  // sharing a wrapped slot number.
  if (names_.size() >= MAX_VARS) return std::unexpected(VarError{});
  // The size before the append is the new slot, so names_ and kinds_ must grow together.
  const auto ref = static_cast<VarRef>(names_.size());
  names_.emplace_back(name);
  kinds_.push_back(std::move(kind));
  index_.emplace(names_.back(), ref);
  return ref;
}

Expected<VarRef, VarError> VarTable::declare(std::string_view name, VarKind kind) {
  const VarRef ref = KIV_TRY(intern(name, kind));
  // Only an Unresolved kind is replaced, so the first concrete declaration wins over later ones.
  // kind was copied into intern above because it is still needed here.
  if (std::holds_alternative<var_kind::Unresolved>(kinds_[ref])) kinds_[ref] = std::move(kind);
  return ref;
}

const VarKind& VarTable::kind(VarRef ref) const {
  assert(ref < kinds_.size());
  return kinds_[ref];
}

Template Template::literal(std::string text) {
  std::vector<TemplatePart> parts;
  parts.emplace_back(template_part::Literal{std::move(text)});
  return Template(std::move(parts));
}

// The view points into this template and must not outlive it. No parts gives an empty text, but
// two literal parts give nullopt, as parts are not joined.
std::optional<std::string_view> Template::as_literal() const noexcept {
  if (parts_.empty()) return std::string_view{};
  if (parts_.size() == 1) {
    if (const auto* lit = std::get_if<template_part::Literal>(&parts_.front())) return lit->text;
  }
  return std::nullopt;
}

// Slots come in order of appearance, with repeats kept.
std::vector<VarRef> Template::referenced_vars() const {
  std::vector<VarRef> refs;
  for (const auto& part : parts_) {
    if (const auto* v = std::get_if<template_part::Var>(&part)) refs.push_back(v->ref);
  }
  return refs;
}

}  // namespace kiv::ir::var
