orvinta_add_fuzzer(parser_md SOURCES parser_md_fuzz.cc DEPS parser MAX_LEN 4096)
