orvinta_add_fuzzer(plan_docs SOURCES plan_docs_fuzz.cc DEPS plan MAX_LEN 8192)
