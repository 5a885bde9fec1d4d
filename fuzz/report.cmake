orvinta_add_fuzzer(report_heuristics SOURCES report_heuristics_fuzz.cc DEPS report parser MAX_LEN 4096)
