#pragma once

// Error codes of the engine's own I/O failures, in the std::error_code form that Asio
// operations report, so that the engine's errors and the system's travel the same way.

#include <system_error>

namespace kiv::http {

enum class Errc {
  TimedOut = 1,          // a read passed its deadline
  FileShrank,            // a file ended before the region being sent
  BodyLengthMismatch,    // a streamed body gave more or fewer bytes than it declared
  SendTimedOut,          // a write made no progress within the send time-out
  HandshakeTimedOut,     // a TLS handshake did not finish within its time
  TlsUnavailable,        // no SSL could be made for the connection
  TlsBadRecord,          // a TLS record failed its integrity check, or is malformed
  TlsRecordOverflow,     // a TLS record longer than the protocol allows
  TlsUnexpectedMessage,  // a TLS record or message the protocol does not allow here
  TlsPeerAlert,          // the peer ended the TLS connection with an alert
  TlsTruncated,          // the stream ended inside a TLS record
  TlsNoProgress,         // too many TLS records in a row without data
  TlsCipherFailed,       // the TLS library failed to protect or open a record
};

const std::error_category& http_category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), http_category()};
}

}  // namespace kiv::http

template <>
struct std::is_error_code_enum<kiv::http::Errc> : std::true_type {};
