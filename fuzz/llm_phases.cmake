orvinta_add_fuzzer(llm_phases SOURCES llm_phases_fuzz.cc DEPS llm plan results semantics profile transform jsonx parser base MAX_LEN 8192)
