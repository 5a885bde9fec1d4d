orvinta_bench_source(mcpserver_http_bench.cc DEPS mcpserver jsonx base)
