orvinta_bench_source(assets_bench.cc DEPS assets base)
