#pragma once

// The request-header edits of a proxied request, made for this request from the location's
// `proxy_set_header` entries (and extended by the response cache when it revalidates). The
// upstream request head applies them in order.
//
// An edit is a view: its name, and a value that holds no variable, point into the location's
// configuration, which the generation keeps for as long as its requests run; only a value
// rendered from variables is the request's own, held by the HeaderEdits that hands the edit out.
// So a request copies none of the configured texts, and a location's edits cost per request
// only the rendering of their variables.

#include <cassert>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::engine::phases {

namespace header_edit {

// Writes the header and displaces client headers of the same name.
struct Set {
  std::string_view name;   // as configured
  std::string_view value;  // rendered; may be empty
  friend bool operator==(const Set&, const Set&) = default;
};
// Writes the header and leaves client headers of the same name in place.
struct Append {
  std::string_view name;
  std::string_view value;
  friend bool operator==(const Append&, const Append&) = default;
};
// Writes nothing, and displaces client headers and earlier edits of the same name.
struct Remove {
  std::string_view name;
  friend bool operator==(const Remove&, const Remove&) = default;
};

}  // namespace header_edit

struct HeaderEdit {
  std::variant<header_edit::Set, header_edit::Append, header_edit::Remove> kind;

  // The header name of an edit of any kind.
  std::string_view name() const noexcept {
    return std::visit([](const auto& e) -> std::string_view { return e.name; }, kind);
  }

  friend bool operator==(const HeaderEdit&, const HeaderEdit&) = default;
};

// The edits of one proxied request, with the values rendered for it. Written by the engine's
// content phase; the list and the rendered texts keep their storage when the request handler
// gives them back to the pass (`reclaim`), so that the next request of a keep-alive connection
// renders into them without growing a list or a text.
//
// Move-only: the edits point into the texts held here, which a move leaves where they are (a
// moved vector keeps its elements), and which a copy would not.
class HeaderEdits {
 public:
  HeaderEdits() = default;
  // The one moved from is left empty, ready to be written again.
  HeaderEdits(HeaderEdits&& other) noexcept
      : edits_(std::move(other.edits_)),
        texts_(std::move(other.texts_)),
        used_(std::exchange(other.used_, 0)) {}
  HeaderEdits& operator=(HeaderEdits&& other) noexcept {
    edits_ = std::move(other.edits_);
    texts_ = std::move(other.texts_);
    used_ = std::exchange(other.used_, 0);
    return *this;
  }
  HeaderEdits(const HeaderEdits&) = delete;
  HeaderEdits& operator=(const HeaderEdits&) = delete;

  std::span<const HeaderEdit> list() const noexcept { return edits_; }
  bool empty() const noexcept { return edits_.empty(); }
  std::size_t size() const noexcept { return edits_.size(); }
  const HeaderEdit& operator[](std::size_t i) const noexcept { return edits_[i]; }
  auto begin() const noexcept { return edits_.begin(); }
  auto end() const noexcept { return edits_.end(); }

  // Empties the list for a new request; the storage stays.
  void clear() noexcept {
    edits_.clear();
    used_ = 0;
  }
  // Room for `n` edits, of which at most `rendered` have rendered values; made after clear()
  // and before the first next_text().
  void reserve(std::size_t n, std::size_t rendered) {
    edits_.reserve(n);
    if (texts_.size() < rendered) texts_.resize(rendered);
  }
  // Appends an edit whose texts outlive the list (the configuration's, or a caller's).
  void push_back(const HeaderEdit& edit) { edits_.push_back(edit); }
  // A text for a value to render, emptied, kept until the next clear(); its address stays while
  // it is written and afterwards. At most as many per request as reserve() made room for: a
  // text made later would move the ones edits already point into.
  std::string& next_text() noexcept {
    assert(used_ < texts_.size());
    std::string& text = texts_[used_++];
    text.clear();
    return text;
  }
  // The capacity held, for the owner that decides whether to keep it.
  std::size_t retained_bytes() const noexcept {
    std::size_t bytes = edits_.capacity() * sizeof(HeaderEdit);
    for (const std::string& text : texts_) bytes += text.capacity();
    return bytes;
  }

 private:
  std::vector<HeaderEdit> edits_;
  // The rendered values, one text each, reused in order from one request to the next. A text
  // is never moved once written: std::string keeps a short value inside itself, so the vector
  // is only grown (which moves its texts) before any edit points into them.
  std::vector<std::string> texts_;
  std::size_t used_ = 0;
};

}  // namespace kiv::engine::phases
