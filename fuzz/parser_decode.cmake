orvinta_add_fuzzer(parser_decode SOURCES parser_decode_fuzz.cc DEPS parser MAX_LEN 4096)
