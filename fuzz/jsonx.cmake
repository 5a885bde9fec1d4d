orvinta_add_fuzzer(jsonx SOURCES jsonx_fuzz.cc DEPS jsonx base MAX_LEN 8192)
