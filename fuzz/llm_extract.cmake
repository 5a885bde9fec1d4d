orvinta_add_fuzzer(llm_extract SOURCES llm_extract_fuzz.cc DEPS llm base MAX_LEN 8192)
