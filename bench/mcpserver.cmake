orvinta_bench_source(mcpserver_bench.cc DEPS mcpserver jsonx base)
