orvinta_bench_source(report_bench.cc DEPS report parser base)
