// Authorization values come straight from clients. Whatever they hold, a value that splits
// into credentials must be the one canonical spelling of them: encoding the user and password
// again gives the same Base64 text. And a Base64 text that decodes is exactly the encoding of
// what it decodes to, so no two texts give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/common/base64.hpp"
#include "kiv/common/text.hpp"
#include "kiv/engine/htpasswd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base64 = kiv::common::base64;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto bytes = base64::decode(input)) {
    if (base64::encode(*bytes) != input) std::abort();
  }
  if (base64::decode(base64::encode(input)) != std::string(input)) std::abort();

  if (const auto creds = kiv::engine::htpasswd::parse_basic_auth(input)) {
    const auto& [user, password] = *creds;
    if (user.find(':') != std::string::npos) std::abort();
    if (!kiv::common::is_valid_utf8(user) || !kiv::common::is_valid_utf8(password)) std::abort();
    const std::string_view rest = kiv::common::trim_ascii_space(input.substr(6));
    if (base64::encode(user + ":" + password) != rest) std::abort();
  }
  return 0;
}
