// The one translation unit that holds Asio's implementation (separate compilation).
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
