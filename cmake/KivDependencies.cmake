# Every library comes from the Debian packages that scripts/install-deps installs.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

# The daemon speaks HTTP/2 through its own codec: nghttp2 is the tests' client and the oracle
# of the header compression fuzz target and benchmark.
if(KIV_BUILD_TESTS OR KIV_FUZZ OR KIV_BUILD_BENCH)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
endif()

if(KIV_MIMALLOC)
  find_package(mimalloc REQUIRED)
endif()

if(KIV_BUILD_TESTS AND NOT KIV_FUZZ)
  find_package(GTest REQUIRED)
  find_package(CURL REQUIRED)
endif()
if(KIV_BUILD_BENCH AND NOT KIV_FUZZ)
  find_package(benchmark REQUIRED)
endif()
