#pragma once

// Writing FastCGI parameters over storage kept from earlier requests (see FastCgiStorage): the
// elements already in the list from a given position on, and those of a spare list, are free,
// and a parameter is written by overwriting one's strings in place, so that their capacity is
// used again. Private to the engine: the content phase and the HTTP_* parameters share it.

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include "kiv/engine/action.hpp"
#include "kiv/engine/request.hpp"

namespace kiv::engine::phases {

class FastCgiSlots {
 public:
  // The elements of `params` before `start` are written parameters, those from `start` on are
  // free; so are those of `spare` when there is one.
  FastCgiSlots(FastCgiParams& params, std::size_t start, FastCgiParams* spare) noexcept
      : params_(params), spare_(spare), used_(start) {}

  // The next free element. Its strings still hold an earlier request's text: the caller
  // overwrites both before it calls `keep`, or leaves the element free for the next call.
  std::pair<std::string, std::string>& next() {
    if (used_ == params_.size()) {
      if (spare_ != nullptr && !spare_->empty()) {
        params_.push_back(std::move(spare_->back()));
        spare_->pop_back();
      } else {
        params_.emplace_back();
      }
    }
    return params_[used_];
  }
  // Counts the element `next` gave as written.
  void keep() noexcept { ++used_; }

  // The parameters written so far.
  std::size_t written() const noexcept { return used_; }
  const FastCgiParams& params() const noexcept { return params_; }

  // Leaves the list holding exactly the written parameters; the free elements after them go to
  // the spare list, or are dropped without one.
  void finish() {
    if (spare_ != nullptr) {
      spare_->insert(spare_->end(),
                     std::make_move_iterator(params_.begin() + static_cast<std::ptrdiff_t>(used_)),
                     std::make_move_iterator(params_.end()));
    }
    params_.resize(used_);
  }

 private:
  FastCgiParams& params_;
  FastCgiParams* spare_;
  std::size_t used_;
};

// `append_http_params` over free elements: appends after the parameters written so far, which
// are the configured ones.
void append_http_params(FastCgiSlots& slots, const HeaderMap& headers);

}  // namespace kiv::engine::phases
