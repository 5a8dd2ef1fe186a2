#pragma once

// The parts of a FastCGI request that depend on the URI: the document root as the
// application sees it, and the split of the URI into the script name and the path info
// (`fastcgi_split_path_info`, `fastcgi_index`). The content phase calls these before it
// renders the location's `fastcgi_param` list. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "kiv/ir/pattern.hpp"

namespace kiv::engine::fastcgi {

// The rendered root without one trailing "/" ("/srv/app/" gives "/srv/app", "/" gives the
// empty text), so that the root followed by a script name beginning with "/" names the file.
// The view points into `root`.
std::string_view document_root(std::string_view root) noexcept;

struct Split {
  std::string script_name;
  std::string path_info;
  friend bool operator==(const Split&, const Split&) = default;
};

// The script name and path info of `uri`. Without a match of `split_path_info` (or with an
// expression of fewer than two groups) the script name is the whole URI and the path info
// empty; with one, group 1 (when it took part) is the script name and group 2 (when it took
// part) the path info. A group that starts or ends inside a multi-byte character leaves the
// URI unsplit. Then, with an `index` and a script name ending in "/", the index is appended.
Split split(std::string_view uri, const ir::pattern::Pattern* split_path_info,
            std::optional<std::string_view> index);

}  // namespace kiv::engine::fastcgi
