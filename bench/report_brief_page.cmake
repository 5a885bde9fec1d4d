orvinta_bench_source(report_brief_page_bench.cc DEPS report render plan parser base)
