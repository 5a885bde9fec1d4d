orvinta_bench_source(llm_bench.cc DEPS llm profile parser base)
