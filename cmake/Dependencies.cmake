# Third-party libraries, all from Debian packages. Headers are included as
# system headers so that their warnings do not mix with ours.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_package(CURL REQUIRED)
# Header-only: Asio and Beast for the MCP server's HTTP transport.
find_package(Boost 1.74 REQUIRED CONFIG)
if(ORVINTA_TESTS OR ORVINTA_BENCH)
  find_package(GTest REQUIRED)
  # The tests' own servers and clients (the fake model service among them).
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(ORVINTA_BENCH)
  find_package(benchmark REQUIRED)
endif()
