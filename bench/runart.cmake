orvinta_bench_source(runart_bench.cc DEPS runart render plan parser base)
