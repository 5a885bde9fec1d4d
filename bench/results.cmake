orvinta_bench_source(results_bench.cc DEPS results profile transform jsonx parser base)
