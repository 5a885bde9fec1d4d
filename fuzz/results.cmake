orvinta_add_fuzzer(results SOURCES results_fuzz.cc DEPS results profile transform jsonx parser base MAX_LEN 2048)
