orvinta_bench_source(llm_extract_bench.cc DEPS llm parser base)
