orvinta_bench_source(mcpserver_fetch_bench.cc DEPS mcpserver base)
target_link_libraries(orvinta_bench PRIVATE PkgConfig::HTTPLIB)
