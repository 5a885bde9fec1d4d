orvinta_bench_source(transform_bench.cc DEPS transform jsonx parser base)
