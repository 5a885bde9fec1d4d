orvinta_bench_source(jsonx_bench.cc DEPS jsonx base)
