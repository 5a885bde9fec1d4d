orvinta_add_fuzzer(llm_reply SOURCES llm_reply_fuzz.cc DEPS llm base MAX_LEN 8192)
