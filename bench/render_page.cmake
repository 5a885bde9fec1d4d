orvinta_bench_source(render_page_bench.cc DEPS render transform profile plan parser base)
