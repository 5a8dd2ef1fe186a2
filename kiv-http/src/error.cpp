/*
 * Plugs the Errc codes into the standard error_code machinery: one category object supplies the
 * name and turns a code into its text.
 */
#include "kiv/http/error.hpp"

#include <string>

namespace kiv::http {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kiv.http"; }
  std::string message(int code) const override {
    // The switch has no default, so a compiler can warn of an enumerator left out. An integer that
    // matches no case falls through to the text after the switch.
    switch (static_cast<Errc>(code)) {
      case Errc::TimedOut:
        return "timed out";
      case Errc::FileShrank:
        return "file shrank while it was being sent";
      case Errc::BodyLengthMismatch:
        return "response body length differs from its declared length";
      case Errc::SendTimedOut:
        return "send_timeout: client stopped reading the response";
      case Errc::HandshakeTimedOut:
        return "TLS handshake timed out";
      case Errc::TlsUnavailable:
        return "cannot create a TLS session";
      case Errc::TlsBadRecord:
        return "bad TLS record";
      case Errc::TlsRecordOverflow:
        return "TLS record too long";
      case Errc::TlsUnexpectedMessage:
        return "unexpected TLS message";
      case Errc::TlsPeerAlert:
        return "TLS connection ended by the peer's alert";
      case Errc::TlsTruncated:
        return "TLS connection ended inside a record";
      case Errc::TlsNoProgress:
        return "too many TLS records without data";
      case Errc::TlsCipherFailed:
        return "TLS record protection failed";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& http_category() noexcept {
  // Standard categories compare by address, so every caller must get this same object. It is built
  // on the first call, which the language makes thread-safe.
  static const Category category;
  return category;
}

}  // namespace kiv::http
