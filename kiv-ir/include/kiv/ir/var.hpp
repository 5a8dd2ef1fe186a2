#pragma once

// Variables and templates of the configuration model.
//
// Every configured string that may name variables is held as a `Template`: literal texts and
// references to variable slots. The slots live in one `VarTable` per configuration, which gives
// each distinct name a small number (`VarRef`) and records what the name denotes (`VarKind`).
// The front end fills the table while it lowers a configuration; afterwards the table and the
// templates are immutable and read concurrently by every serving thread, which size their
// per-request variable context by `VarTable::len()`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/text_map.hpp"

namespace kiv::ir::var {

// The number of one slot: its position in the table (the first name interned gets 0).
using VarRef = std::uint16_t;

// A table holds at most one slot per value of `VarRef`.
inline constexpr std::size_t MAX_VARS = std::size_t{UINT16_MAX} + 1;

// The built-in variables; the numeric value of each is its position in this list.
enum class Intrinsic : std::uint8_t {
  Uri,
  RequestUri,
  Args,
  RequestMethod,
  Scheme,
  Host,
  ServerName,
  ServerPort,
  RemoteAddr,
  RemotePort,
  Status,
  BodyBytesSent,
  RequestTime,
  DocumentRoot,
  RequestFilename,
  UpstreamAddr,
  UpstreamStatus,
  UpstreamResponseTime,
  UpstreamCacheStatus,
  Request,
  TimeLocal,
  RemoteUser,
  TimeIso8601,
  ServerProtocol,
  RequestLength,
  BytesSent,
  Connection,
  ConnectionRequests,
  Msec,
  UpstreamConnectTime,
  UpstreamHeaderTime,
  ProxyAddXForwardedFor,
  BinaryRemoteAddr,
  FastcgiScriptName,
  FastcgiPathInfo,
  ServerAddr,
  Https,
  KivVersion,
};

inline constexpr std::size_t INTRINSIC_COUNT = 38;

// The variable name of a built-in ("uri" for `Uri`): the primary spelling, never an alias.
std::string_view intrinsic_name(Intrinsic which) noexcept;

// The built-in that `name` spells, aliases included ("document_uri" is `Uri`, "query_string" is
// `Args`). Names compare exactly: "URI" is not a built-in.
std::optional<Intrinsic> intrinsic_from_name(std::string_view name) noexcept;

// The alternatives of `VarKind`: what one slot denotes.
namespace var_kind {

struct Intrinsic {
  var::Intrinsic which;
  friend bool operator==(const Intrinsic&, const Intrinsic&) = default;
};
// A request header; `name` is in lower case (underscores of the `http_` family kept).
struct Http {
  std::string name;
  friend bool operator==(const Http&, const Http&) = default;
};
// A response header; `name` is in lower case with "-" for "_".
struct SentHttp {
  std::string name;
  friend bool operator==(const SentHttp&, const SentHttp&) = default;
};
// A query argument, named exactly as written.
struct Arg {
  std::string name;
  friend bool operator==(const Arg&, const Arg&) = default;
};
// A request cookie, named exactly as written.
struct Cookie {
  std::string name;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};
// A regular-expression capture, 1 to 9.
struct Capture {
  std::uint8_t number;
  friend bool operator==(const Capture&, const Capture&) = default;
};
// The target variable of a `map` block; `map` is the table's position in the configuration.
struct Map {
  std::uint16_t map;
  friend bool operator==(const Map&, const Map&) = default;
};
// A variable assigned by `set`.
struct Set {
  friend bool operator==(const Set&, const Set&) = default;
};
// A name referenced before anything defines it; `VarTable::declare` replaces it.
struct Unresolved {
  friend bool operator==(const Unresolved&, const Unresolved&) = default;
};

}  // namespace var_kind

using VarKind = std::variant<var_kind::Intrinsic, var_kind::Http, var_kind::SentHttp, var_kind::Arg,
                             var_kind::Cookie, var_kind::Capture, var_kind::Map, var_kind::Set,
                             var_kind::Unresolved>;

// The one way a table operation fails: the table already holds a slot for every `VarRef`.
class VarError {
 public:
  std::string message() const;
  friend bool operator==(const VarError&, const VarError&) = default;
};

// Names of variables and their kinds, one slot per distinct name (no case folding; aliases of a
// built-in get slots of their own). Built by the front end on one thread, then shared read-only
// as part of the configuration model.
class VarTable {
 public:
  struct Entry {
    std::string_view name;
    const VarKind& kind;
  };

  // The (name, kind) pairs in slot order, without copying either.
  class Entries {
   public:
    class Iterator {
     public:
      using difference_type = std::ptrdiff_t;
      using value_type = Entry;
      Iterator() = default;
      Iterator(const VarTable* table, std::size_t pos) : table_(table), pos_(pos) {}
      Entry operator*() const { return {table_->names_[pos_], table_->kinds_[pos_]}; }
      Iterator& operator++() {
        ++pos_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator old = *this;
        ++pos_;
        return old;
      }
      friend bool operator==(const Iterator&, const Iterator&) = default;

     private:
      const VarTable* table_ = nullptr;
      std::size_t pos_ = 0;
    };

    explicit Entries(const VarTable& table) : table_(&table) {}
    Iterator begin() const { return {table_, 0}; }
    Iterator end() const { return {table_, table_->names_.size()}; }
    std::size_t size() const { return table_->names_.size(); }

   private:
    const VarTable* table_;
  };

  VarTable() = default;

  // The slot of `name`, created with `kind` when the name is new. An existing name keeps the
  // kind it has and `kind` is discarded. Fails only when a new slot is needed and the table
  // already holds `MAX_VARS` slots: slot numbers are never reused or wrapped.
  Expected<VarRef, VarError> intern(std::string_view name, VarKind kind);

  // As `intern`; in addition a slot still `Unresolved` takes `kind`, so that references made
  // before a `set` or `map` resolve to it. A slot of any other kind keeps it: the caller
  // decides whether redefining it is allowed.
  Expected<VarRef, VarError> declare(std::string_view name, VarKind kind);

  // The kind of slot `ref`, which must be below `len()`.
  const VarKind& kind(VarRef ref) const;

  // The number of slots: the size of a request's variable context.
  std::size_t len() const noexcept { return names_.size(); }

  Entries entries() const { return Entries(*this); }

 private:
  std::vector<std::string> names_;  // position = slot number
  std::vector<VarKind> kinds_;      // parallel to names_
  common::TextMap<VarRef> index_;
};

// The parts of a `Template`.
namespace template_part {

struct Literal {
  std::string text;
  friend bool operator==(const Literal&, const Literal&) = default;
};
struct Var {
  VarRef ref;
  friend bool operator==(const Var&, const Var&) = default;
};

}  // namespace template_part

using TemplatePart = std::variant<template_part::Literal, template_part::Var>;

// A configured string that may hold variables. The front end never stores two adjacent
// literals nor an empty literal, except through `literal`, so a template that needs no
// per-request work is recognisable by `as_literal`.
class Template {
 public:
  Template() = default;  // no parts: renders as the empty text
  explicit Template(std::vector<TemplatePart> parts) : parts_(std::move(parts)) {}

  // Exactly one literal part holding `text`, also when `text` is empty: for defaults and for
  // values that must not be read for "$".
  static Template literal(std::string text);

  // The text of a template that holds no variable: the empty text when there are no parts, the
  // literal's text when there is exactly one literal part; nothing otherwise. The view points
  // into this template.
  std::optional<std::string_view> as_literal() const noexcept;

  const std::vector<TemplatePart>& parts() const noexcept { return parts_; }

  // The slots of the variable parts, in order, repetitions kept.
  std::vector<VarRef> referenced_vars() const;

  friend bool operator==(const Template&, const Template&) = default;

 private:
  std::vector<TemplatePart> parts_;
};

}  // namespace kiv::ir::var

namespace kiv::ir {

// The model refers to these by their short names.
using var::Intrinsic;
using var::Template;
using var::TemplatePart;
using var::VarError;
using var::VarKind;
using var::VarRef;
using var::VarTable;

}  // namespace kiv::ir
