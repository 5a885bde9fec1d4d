orvinta_bench_source(render_bench.cc DEPS render plan parser base)
